# The engine bundle in the build tree: build/<preset>/engine/ holds the npm CPU build of llama.cpp
# (unpacked by scripts/install-deps) plus the engine programs we build ourselves, and the pin document
# runtime-pins.json is generated from exactly those files and compiled into `corvane_engine_pins`.
#
# An engine program (our llama-server) joins the bundle with
#   corvane_engine_program(<target> NAME llama-server)
# from any directory: it is copied into engine/ and pinned like every other bundle file.

set(CORVANE_ENGINE_DIR ${PROJECT_BINARY_DIR}/engine)
set(CORVANE_ENGINE_PINS_DIR ${PROJECT_BINARY_DIR}/generated/engine)

if(NOT CORVANE_ENGINE_CACHE)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/engine-cache-dir
    OUTPUT_VARIABLE _cache OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "scripts/engine-cache-dir failed")
  endif()
  set(CORVANE_ENGINE_CACHE ${_cache} CACHE PATH "Where scripts/install-deps keeps the npm engine bundle")
endif()

function(corvane_engine_program target)
  cmake_parse_arguments(P "" "NAME" "" ${ARGN})
  if(NOT P_NAME)
    message(FATAL_ERROR "corvane_engine_program(${target}) needs NAME")
  endif()
  set_property(GLOBAL APPEND PROPERTY CORVANE_ENGINE_PROGRAMS "${target}=${P_NAME}")
endfunction()

function(_corvane_engine_finalize)
  set(src ${CORVANE_ENGINE_CACHE}/bundle)
  set(tarball ${CORVANE_ENGINE_CACHE}/node-llama-cpp-linux-x64-3.22.3.tgz)
  if(NOT EXISTS ${src}/libllama.so)
    message(WARNING "engine bundle not found in ${src}: run scripts/install-deps before building")
  endif()
  file(GLOB bundle_files LIST_DIRECTORIES false RELATIVE ${src} ${src}/*.so)

  get_property(programs GLOBAL PROPERTY CORVANE_ENGINE_PROGRAMS)
  set(program_args "")
  set(program_deps "")
  set(outputs "")
  foreach(entry IN LISTS programs)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 target)
    list(GET pair 1 name)
    string(APPEND program_args "${name}=$<TARGET_FILE:${target}>|")
    list(APPEND program_deps ${target} $<TARGET_FILE:${target}>)
    list(APPEND outputs ${CORVANE_ENGINE_DIR}/${name})
  endforeach()
  foreach(f IN LISTS bundle_files)
    list(APPEND outputs ${CORVANE_ENGINE_DIR}/${f})
  endforeach()

  set(json ${CORVANE_ENGINE_PINS_DIR}/runtime-pins.json)
  set(cpp ${CORVANE_ENGINE_PINS_DIR}/runtime_pins_data.cpp)
  # The script rewrites a file only when it changes, so the stamp alone marks the step done and the
  # rest are byproducts: an unchanged bundle recompiles nothing.
  set(stamp ${CORVANE_ENGINE_PINS_DIR}/engine_bundle.stamp)
  list(TRANSFORM bundle_files PREPEND ${src}/ OUTPUT_VARIABLE bundle_deps)
  add_custom_command(
    OUTPUT ${stamp}
    BYPRODUCTS ${json} ${cpp} ${outputs}
    COMMAND ${CMAKE_COMMAND}
      -DSRC=${src} -DTARBALL=${tarball} -DMETADATA=${CORVANE_ENGINE_CACHE}/build-metadata.json
      -DEXPECTED_SHA_FILE=${PROJECT_SOURCE_DIR}/scripts/engine-bundle.sha256
      -DENGINE_DIR=${CORVANE_ENGINE_DIR} -DJSON=${json} -DCPP=${cpp} -DSTAMP=${stamp}
      "-DPROGRAMS=${program_args}"
      -P ${PROJECT_SOURCE_DIR}/cmake/engine_bundle.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/engine_bundle.cmake
      ${PROJECT_SOURCE_DIR}/scripts/engine-bundle.sha256 ${bundle_deps} ${program_deps}
    COMMENT "Laying out engine/ and pinning its files"
    VERBATIM)
  add_custom_target(engine_bundle DEPENDS ${stamp})

  add_library(corvane_engine_pins STATIC ${cpp})
  target_include_directories(corvane_engine_pins PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvane_engine_pins PRIVATE corvane_options)
  add_dependencies(corvane_engine_pins engine_bundle)

  install(DIRECTORY ${CORVANE_ENGINE_DIR}/ DESTINATION bin/engine USE_SOURCE_PERMISSIONS)
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _corvane_engine_finalize)
