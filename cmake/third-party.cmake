# The libraries behind the codecs, as imported targets: imgseq::zlib, imgseq::spng, imgseq::jpeg.
#
# Windows: static archives that tools/build-third-party.sh cross-builds from Debian's source
# packages (versions in tools/third-party.versions) into build/third-party/TRIPLET; configuring runs
# the script, which does nothing when its cache is current. Natively: the installed Debian packages,
# static where Debian ships an archive (zlib, libjpeg-turbo), the shared object otherwise (libspng).

function(imgseq_import_library target library include_dir)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${library}
                        INTERFACE_INCLUDE_DIRECTORIES ${include_dir})
endfunction()

if(WIN32)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine OUTPUT_VARIABLE triplet
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/tools/build-third-party.sh ${triplet}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "tools/build-third-party.sh ${triplet} failed")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${CMAKE_SOURCE_DIR}/tools/third-party.versions
               ${CMAKE_SOURCE_DIR}/tools/build-third-party.sh)
  set(prefix ${CMAKE_SOURCE_DIR}/build/third-party/${triplet})
  imgseq_import_library(imgseq::zlib ${prefix}/lib/libz.a ${prefix}/include)
  imgseq_import_library(imgseq::spng ${prefix}/lib/libspng.a ${prefix}/include)
  imgseq_import_library(imgseq::jpeg ${prefix}/lib/libjpeg.a ${prefix}/include)
  # spng.h declares its functions as DLL imports unless told the library is static.
  set_target_properties(imgseq::spng PROPERTIES INTERFACE_COMPILE_DEFINITIONS SPNG_STATIC)
else()
  find_library(IMGSEQ_ZLIB_LIBRARY NAMES libz.a REQUIRED)
  find_path(IMGSEQ_ZLIB_INCLUDE zlib.h REQUIRED)
  find_library(IMGSEQ_JPEG_LIBRARY NAMES libjpeg.a REQUIRED)
  find_path(IMGSEQ_JPEG_INCLUDE jpeglib.h REQUIRED)
  find_library(IMGSEQ_SPNG_LIBRARY NAMES libspng.a spng REQUIRED)
  find_path(IMGSEQ_SPNG_INCLUDE spng.h REQUIRED)
  imgseq_import_library(imgseq::zlib ${IMGSEQ_ZLIB_LIBRARY} ${IMGSEQ_ZLIB_INCLUDE})
  imgseq_import_library(imgseq::jpeg ${IMGSEQ_JPEG_LIBRARY} ${IMGSEQ_JPEG_INCLUDE})
  add_library(imgseq::spng UNKNOWN IMPORTED GLOBAL)
  set_target_properties(imgseq::spng PROPERTIES IMPORTED_LOCATION ${IMGSEQ_SPNG_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${IMGSEQ_SPNG_INCLUDE})
endif()
set_property(TARGET imgseq::spng APPEND PROPERTY INTERFACE_LINK_LIBRARIES imgseq::zlib)
