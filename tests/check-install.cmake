# cmake -DBUILD=<tree> -DPREFIX=<folder> -DFILES="bin/imgseq;..." -P check-install.cmake
# Installs the build tree into a fresh folder and checks that each of FILES is there.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(file ${FILES})
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "cmake --install left no ${file}")
  endif()
endforeach()
