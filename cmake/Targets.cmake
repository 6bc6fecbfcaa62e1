# Compile options shared by every target of the project.
add_library(tessaline_options INTERFACE)
target_compile_options(tessaline_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow
                                                   -Wnon-virtual-dtor -Wold-style-cast)
if(TESSALINE_WERROR)
  target_compile_options(tessaline_options INTERFACE -Werror)
endif()
target_compile_definitions(tessaline_options INTERFACE BOOST_ASIO_NO_DEPRECATED
                                                       BOOST_ASIO_SEPARATE_COMPILATION
                                                       BOOST_BEAST_SEPARATE_COMPILATION
                                                       BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC
                                                       # Frames and handlers of a relayed request
                                                       # outnumber Asio's default two cached blocks
                                                       # per thread, which sends most to malloc.
                                                       BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
if(TESSALINE_SANITIZE)
  # -O1 whatever the build type (the last -O given wins): quick enough for the
  # end-to-end tests, with frame pointers for whole stacks in reports. The
  # library's own checks add bounds checks to containers, string views and
  # optionals, which the address checks miss inside a live allocation.
  target_compile_options(tessaline_options INTERFACE -O1 -fsanitize=address,undefined
                                                     -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_compile_definitions(tessaline_options INTERFACE _GLIBCXX_ASSERTIONS)
  # At -O1 g++ 12 follows a coroutine frame's operator new into the event
  # loop's frame cache and takes its free() for a mismatch. The normal build
  # (-O2) keeps the warning, and AddressSanitizer checks every allocation and
  # release pair at run time.
  target_compile_options(tessaline_options INTERFACE -Wno-mismatched-new-delete)
  target_link_options(tessaline_options INTERFACE -fsanitize=address,undefined)
endif()
if(TESSALINE_TSAN)
  if(TESSALINE_SANITIZE)
    message(FATAL_ERROR "TESSALINE_TSAN and TESSALINE_SANITIZE exclude each other")
  endif()
  # The event loop's library fences its handler calls with atomic_thread_fence,
  # which the race detector does not model: the compiler says so for every use.
  # The loop's queues synchronise through mutexes, which it does model.
  target_compile_options(tessaline_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer
                                                     -Wno-tsan)
  target_link_options(tessaline_options INTERFACE -fsanitize=thread)
endif()
if(TESSALINE_FUZZ)
  # Coverage instrumentation everywhere; only the fuzz targets link libFuzzer's main.
  target_compile_options(tessaline_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                                     -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(tessaline_options INTERFACE -fsanitize=address,undefined)
endif()

# tessaline_library(NAME SOURCES... DEPS ...): one library target per subsystem.
function(tessaline_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC tessaline_options ${ARG_DEPS})
endfunction()

# tessaline_test(NAME [PREFIX text] [LABELS label...] SOURCES... DEPS ...): one
# GoogleTest executable, registered with CTest; PREFIX goes before every test
# name (so that `ctest -R` can pick a subsystem's tests), LABELS go on every test
# (so that `ctest -L` can pick them).
function(tessaline_test name)
  cmake_parse_arguments(ARG "" "PREFIX" "LABELS;SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tessaline_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set(properties ENVIRONMENT "TESSALINE_SOURCE_DIR=${PROJECT_SOURCE_DIR}" TIMEOUT 120)
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  include(GoogleTest)
  # Every test is bounded: a hung wait fails its test instead of stalling the suite.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${ARG_PREFIX}"
                       PROPERTIES ${properties})
endfunction()

# tessaline_subsystem(NAME DEPS ...): the library of one src/ folder, made of
# every .cpp file in it except main.cpp.
function(tessaline_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    tessaline_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE tessaline_options ${ARG_DEPS})
  endif()
endfunction()

# tessaline_subsystem_tests(NAME [PREFIX text] [CONCURRENCY file...] DEPS ...): the
# *_test.cpp files of the current folder as test executables. The files named
# after CONCURRENCY hold the tests with real concurrency (several threads or
# event loop threads at once on what is tested); they make a second executable,
# NAME_concurrency, whose tests carry the label "concurrency". The
# ThreadSanitizer build makes only that one: the race detector has nothing to
# find in the others.
function(tessaline_subsystem_tests name)
  cmake_parse_arguments(ARG "" "PREFIX" "CONCURRENCY;DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(concurrent)
  foreach(file ${ARG_CONCURRENCY})
    set(path ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    if(NOT path IN_LIST sources)
      message(FATAL_ERROR "${name}: no test file ${file} in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    list(APPEND concurrent ${path})
  endforeach()
  list(REMOVE_ITEM sources ${concurrent})
  if(sources AND NOT TESSALINE_TSAN)
    tessaline_test(${name} PREFIX "${ARG_PREFIX}" SOURCES ${sources} DEPS ${ARG_DEPS})
  endif()
  if(concurrent)
    tessaline_test(${name}_concurrency PREFIX "${ARG_PREFIX}" LABELS concurrency
                   SOURCES ${concurrent} DEPS ${ARG_DEPS})
  endif()
endfunction()
