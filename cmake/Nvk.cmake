# Helpers shared by every folder of the project.

# Warnings are turned on for our own code only. They are errors in the builds the test command
# makes (NVK_WERROR, on in tools/test-all.sh); a build configured without asking for that must
# not fail because a newer or differently optimising compiler finds something new to warn about.
option(NVK_WERROR "Treat compiler warnings in the project's own code as errors" OFF)
function(nvk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(NVK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The program's allocation functions replace the global operator new/delete, the start-up
# settings every program takes come from static initialisers, and the file-system folders
# register the services they lend the layers below them (volume probes, record readers) from
# static initialisers in their *Registration.cpp files. None of these may be left out by the
# linker as an unreferenced library member, so every program and test binary gets them as
# objects.
function(nvk_link_alloc target)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:nvk_alloc> $<TARGET_OBJECTS:nvk_startup>
                 $<TARGET_OBJECTS:nvk_registrations>)
  target_link_libraries(${target} PRIVATE nvk_platform nvk_model nvk_ntfs nvk_fat_ext nvk_raw
                        nvk_ui_toolkit nvk_app_core)
endfunction()

# The registration files of every folder given to nvk_library, collected for nvk_registrations.
define_property(GLOBAL PROPERTY NVK_REGISTRATION_SOURCES
                BRIEF_DOCS "Registration sources" FULL_DOCS "Files named *Registration.cpp")

# nvk_library(NAME <name> DIRS <dir>... [EXCLUDE_DIRS <dir>...] LIBS <lib>...)
# A static library of every .cpp/.c below the given folders (globbed, so a new source file
# needs no edit here).
function(nvk_library)
  cmake_parse_arguments(A "" "NAME" "DIRS;EXCLUDE_DIRS;LIBS" ${ARGN})
  set(srcs)
  foreach(d ${A_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  foreach(x ${A_EXCLUDE_DIRS})
    list(FILTER srcs EXCLUDE REGEX "^${x}/")
  endforeach()
  set(registrations ${srcs})
  list(FILTER registrations INCLUDE REGEX "Registration\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "Registration\\.cpp$")
  set_property(GLOBAL APPEND PROPERTY NVK_REGISTRATION_SOURCES ${registrations})
  if(NOT srcs)
    # An empty library still has to exist so that its users link.
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${A_NAME} STATIC ${srcs})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PUBLIC ${A_LIBS})
  nvk_warnings(${A_NAME})
endfunction()

# nvk_executable(NAME <name> SOURCES <src>... LIBS <lib>...)
function(nvk_executable)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS})
  nvk_link_alloc(${A_NAME})
  nvk_warnings(${A_NAME})
endfunction()
