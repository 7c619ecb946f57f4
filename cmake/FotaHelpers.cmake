# Helpers shared by every folder.

# devroot, the simulated device's command: a host program, so the device
# build's tests run in roots that the host build makes.
if(CMAKE_CROSSCOMPILING)
  set(FOTA_HOST_BUILD_DIR ${PROJECT_SOURCE_DIR}/build CACHE PATH "The host build, whose devroot runs device tests")
  set(FOTA_DEVROOT ${FOTA_HOST_BUILD_DIR}/bin/devroot CACHE INTERNAL "")
else()
  set(FOTA_DEVROOT ${CMAKE_BINARY_DIR}/bin/devroot CACHE INTERNAL "")
endif()

# The NAND model behind the flash seam (devices/flash_seam.h): the seam only
# refers to it weakly, so a program has it only when linked with this. Every
# program of the host build has it (add_link_options in the top CMakeLists);
# in the device build, those that run on the simulated device (its bin/ and
# its tests), never those the router runs (fota_release_program).
set(FOTA_NAND_MODEL_LINK "-Wl,-u,flash_file_ops_model")

# A program that runs on the device. It links statically so that it runs in a
# device root that holds no shared library of the host (sanitizer builds cannot
# link statically; the device root then gets the libraries copied along).
function(fota_device_program target)
  if(NOT FOTA_SANITIZE AND NOT FOTA_FUZZ)
    target_link_options(${target} PRIVATE -static)
  endif()
  if(CMAKE_CROSSCOMPILING)
    target_link_options(${target} PRIVATE ${FOTA_NAND_MODEL_LINK})
  endif()
endfunction()

# The program as the router runs it (the device build only): the same code
# without the NAND model, named name, in release/ of the build.
function(fota_release_program target name)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/release)
  target_link_options(${target} PRIVATE -static)
endfunction()

# A test binary's own code is built -O1 in an optimised build: what it tests
# comes from the libraries, built as they ship, and optimising the test bodies
# (mostly GoogleTest's macros) took a sixth of their compile time for nothing.
function(fota_test_code target)
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    target_link_options(${target} PRIVATE ${FOTA_NAND_MODEL_LINK})
  endif()
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
endfunction()

# A GoogleTest binary whose cases run on the host. INSTALLER_LOG: its code logs
# through the installer's log, which then goes to a temporary folder of the run.
function(fota_host_test target)
  cmake_parse_arguments(HT "INSTALLER_LOG" "" "" ${ARGN})
  fota_test_code(${target})
  if(HT_INSTALLER_LOG)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/host_log.cpp)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
endfunction()

# A GoogleTest binary whose cases run inside a simulated device: every case
# gets a fresh device root (the binary is copied to /test/ there, with the
# shared libraries it needs). Extra arguments are device-root options, e.g.
# BIN ${FOTA_BIN_DIR}/fota_ulo; OPTIONS passes others as they stand.
function(fota_device_test target)
  cmake_parse_arguments(DT "" "" "BIN;FILE;REMOVE;OPTIONS" ${ARGN})
  fota_test_code(${target})
  set(emu ${FOTA_DEVROOT} test)
  foreach(b IN LISTS DT_BIN)
    list(APPEND emu --bin ${b})
  endforeach()
  foreach(f IN LISTS DT_FILE)
    list(APPEND emu --file ${f})
  endforeach()
  foreach(r IN LISTS DT_REMOVE)
    list(APPEND emu --remove ${r})
  endforeach()
  list(APPEND emu ${DT_OPTIONS})
  # Its cases are listed and run through devroot (the host build's in a device build).
  if(NOT CMAKE_CROSSCOMPILING)
    add_dependencies(${target} devroot)
  endif()
  # Refuses to start outside a device root.
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/device_guard.cpp)
  # The launcher puts every case into a fresh root. CMake 3.29 has a property
  # for it; before, the emulator property of native builds does the same.
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.29)
    set_target_properties(${target} PROPERTIES TEST_LAUNCHER "${emu}")
  else()
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${emu}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS device)
endfunction()

# A libFuzzer target (built only with FOTA_FUZZ=ON, by clang). Its binary is
# named fuzz_<name>; scripts/fuzz.sh runs every such binary. Seed inputs, if
# any, live in fuzz/seeds/<name>/.
function(fota_fuzz_target name)
  if(NOT FOTA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(FZ "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${FZ_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${FZ_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()
