# Project-wide compile settings and the two helpers every component uses.

add_library(corvane_options INTERFACE)
target_compile_options(corvane_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow
  $<$<BOOL:${CORVANE_WERROR}>:-Werror>)
# GCC 12's optimiser reports overlaps and overflows inside inlined std::string and std::vector
# code that cannot happen (its known false positives at -O3), and a mismatched delete for every
# coroutine frame whose promise brings its own operator new (Asio's awaitable, once inlined);
# they stay warnings there, not errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(corvane_options INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-Wno-error=restrict -Wno-error=array-bounds
    -Wno-error=stringop-overflow -Wno-error=stringop-overread -Wno-error=mismatched-new-delete>)
endif()
target_compile_definitions(corvane_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE BOOST_ALLOW_DEPRECATED_HEADERS)

if(CORVANE_SANITIZE AND CORVANE_TSAN)
  message(FATAL_ERROR "CORVANE_SANITIZE and CORVANE_TSAN exclude each other")
endif()
if(CORVANE_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()
if(CORVANE_TSAN)
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${_san})
  add_link_options(${_san})
  # Asio brackets handler calls with std::atomic_thread_fence, which ThreadSanitizer does not
  # model; GCC warns about every such inlined fence. The mutexes around its queues are what
  # order the handlers, and those it does see.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-tsan>)
  # Asio's reference counts (the one on a type-erased executor above all) release with a
  # fetch_sub and acquire with a separate fence, which ThreadSanitizer cannot see; its other
  # configuration counts with acquire-release read-modify-writes, which it sees.
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
endif()

# corvane_component(NAME SOURCES ... [DEPS public-deps...] [PRIVATE_DEPS ...])
# One static library per component; include paths are rooted at src/.
function(corvane_component name)
  cmake_parse_arguments(C "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${C_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${C_DEPS} PRIVATE corvane_options ${C_PRIVATE_DEPS})
endfunction()

# corvane_test(COMPONENT SOURCES ... [DEPS ...] [LABEL label] [SERIAL gtest-filter])
# One test binary per component; every test case carries the component's name as its CTest label.
# SERIAL names the cases that run with no other test beside them: journeys that bring up a whole
# network of engines, which a fully loaded machine would starve past their deadlines; they also
# get a longer time limit, since one walks many steps that each wait on engines and the hub.
function(corvane_test component)
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABEL;SERIAL" "SOURCES;DEPS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL ${component})
  endif()
  set(exe ${component}_test)
  add_executable(${exe} ${T_SOURCES})
  target_link_libraries(${exe} PRIVATE ${component} ${T_DEPS} corvane_options
    GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${exe} PRIVATE
    CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" CORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(T_SERIAL)
    gtest_discover_tests(${exe} TEST_FILTER "-${T_SERIAL}"
      PROPERTIES LABELS ${T_LABEL} TIMEOUT 300 DISCOVERY_TIMEOUT 120)
    gtest_discover_tests(${exe} TEST_FILTER "${T_SERIAL}"
      PROPERTIES LABELS ${T_LABEL} TIMEOUT 600 RUN_SERIAL TRUE DISCOVERY_TIMEOUT 120)
  else()
    gtest_discover_tests(${exe} PROPERTIES LABELS ${T_LABEL} TIMEOUT 300 DISCOVERY_TIMEOUT 120)
  endif()
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/CorvaneEngine.cmake)
