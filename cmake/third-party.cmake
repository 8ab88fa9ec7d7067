# The libraries behind the codecs, as imported static targets: imgseq::zlib, imgseq::spng,
# imgseq::jpeg.
#
# tools/build-third-party.sh builds what Debian does not ship as needed, from Debian's source
# packages (versions in tools/third-party.versions), into build/third-party/TARGET; configuring runs
# it, and it does nothing when its cache is current. Windows: all three, cross-built. Natively:
# libspng from there (Debian ships it only as a shared object without its SIMD filters), zlib and
# libjpeg-turbo from the installed Debian packages' static archives.

function(imgseq_import_library target library include_dir)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${library}
                        INTERFACE_INCLUDE_DIRECTORIES ${include_dir})
endfunction()

if(WIN32)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine OUTPUT_VARIABLE target
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
else()
  set(target host)
endif()
execute_process(COMMAND ${CMAKE_SOURCE_DIR}/tools/build-third-party.sh ${target} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "tools/build-third-party.sh ${target} failed")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/third-party.versions
             ${CMAKE_SOURCE_DIR}/tools/build-third-party.sh)
set(prefix ${CMAKE_SOURCE_DIR}/build/third-party/${target})

if(WIN32)
  imgseq_import_library(imgseq::zlib ${prefix}/lib/libz.a ${prefix}/include)
  imgseq_import_library(imgseq::jpeg ${prefix}/lib/libjpeg.a ${prefix}/include)
else()
  find_library(IMGSEQ_ZLIB_LIBRARY NAMES libz.a REQUIRED)
  find_path(IMGSEQ_ZLIB_INCLUDE zlib.h REQUIRED)
  find_library(IMGSEQ_JPEG_LIBRARY NAMES libjpeg.a REQUIRED)
  find_path(IMGSEQ_JPEG_INCLUDE jpeglib.h REQUIRED)
  imgseq_import_library(imgseq::zlib ${IMGSEQ_ZLIB_LIBRARY} ${IMGSEQ_ZLIB_INCLUDE})
  imgseq_import_library(imgseq::jpeg ${IMGSEQ_JPEG_LIBRARY} ${IMGSEQ_JPEG_INCLUDE})
endif()
imgseq_import_library(imgseq::spng ${prefix}/lib/libspng.a ${prefix}/include)
# spng.h declares its functions as DLL imports on Windows unless told the library is static.
set_target_properties(imgseq::spng PROPERTIES INTERFACE_COMPILE_DEFINITIONS SPNG_STATIC
                      INTERFACE_LINK_LIBRARIES imgseq::zlib)
