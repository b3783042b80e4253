# The LZMA SDK ships as C sources (Debian lzma-dev); they are compiled here as a library of their
# own, single-threaded, and without our warning flags since they are not our code.
find_path(NVK_LZMA_SDK_DIR LzmaDec.c PATHS /usr/include/lzma NO_DEFAULT_PATH REQUIRED)
add_library(nvk_lzma_sdk STATIC
            ${NVK_LZMA_SDK_DIR}/LzFind.c
            ${NVK_LZMA_SDK_DIR}/LzmaDec.c
            ${NVK_LZMA_SDK_DIR}/LzmaEnc.c)
target_compile_definitions(nvk_lzma_sdk PRIVATE _7ZIP_ST)
