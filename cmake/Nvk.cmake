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

# The program's allocation functions replace the global operator new/delete, and the start-up
# settings every program takes come from static initialisers. Neither may be left out by the
# linker as an unreferenced library member, so every program and test program gets them as
# objects. What else a program links it names itself.
function(nvk_link_startup target)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:nvk_alloc> $<TARGET_OBJECTS:nvk_startup>)
endfunction()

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
  if(NOT srcs)
    # An empty library still has to exist so that its users link.
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${A_NAME} STATIC ${srcs})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PUBLIC ${A_LIBS})
  nvk_warnings(${A_NAME})
  if(registrations)
    # The services the folder lends the layers below it are registered from static initialisers
    # in its *Registration.cpp files, which nothing references: as archive members the linker
    # would leave them out. They compile once, as objects that every program linking this
    # library gets, directly or through other libraries (a usage requirement, so it reaches
    # executables only; the libraries in between do not carry copies).
    add_library(${A_NAME}_registration OBJECT ${registrations})
    target_link_libraries(${A_NAME}_registration PRIVATE ${A_NAME})
    nvk_warnings(${A_NAME}_registration)
    target_sources(${A_NAME} INTERFACE
      $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:$<TARGET_OBJECTS:${A_NAME}_registration>>)
  endif()
endfunction()

# nvk_executable(NAME <name> SOURCES <src>... LIBS <lib>...)
function(nvk_executable)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS})
  nvk_link_startup(${A_NAME})
  nvk_warnings(${A_NAME})
endfunction()
