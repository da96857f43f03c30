# Helpers shared by every component.

# Every program and module of the project is linked with full RELRO and
# immediate binding.  Besides the usual hardening, binding at load keeps the
# dynamic loader's lazy resolver out of the work that follows: it saves the
# vector registers on the stack, and with them whatever bytes the last copy
# left there (a PIN or a cache file's text among them), beyond any wipe.
add_link_options(-Wl,-z,relro,-z,now)

# Warnings for the project's own targets.
function(zv_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra
        $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes>)
    if(ZV_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# zv_no_undefined(target)
# A shared library or module must resolve every symbol it uses when it is
# linked (-Wl,--no-undefined).  Not so in clang's sanitizer builds: there the
# sanitizer and coverage runtimes live in the program that loads the module
# (clang links them into executables only), so the module's references to
# them are resolved when it is loaded.  gcc's runtimes are shared libraries
# that the module itself links, so its sanitizer builds keep the check.
function(zv_no_undefined target)
    if(CMAKE_C_COMPILER_ID STREQUAL "Clang" AND (ZV_SANITIZE OR ZV_TSAN OR ZV_FUZZ))
        return()
    endif()
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()

# The time CTest gives one GoogleTest case, in seconds.  Under user-mode
# emulation (the 32-bit build where the kernel runs no 32-bit programs) the
# cases that compute much take some thirty times the CPU of a native run, and
# the slowest of them several minutes on a busy machine: they get twice the
# time.  Cases that bound their own waits (threads that might deadlock) stay
# a minute under it, through ZV_GTEST_TIMEOUT_S.
if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(ZV_GTEST_TIMEOUT 1200)
else()
    set(ZV_GTEST_TIMEOUT 600)
endif()

# zv_add_gtest(name SOURCES a.cpp ... LIBS lib ... [ENV VAR=value ...]
#              [LABELS label ...])
# A GoogleTest binary whose cases are registered with CTest one by one.
# Binaries whose tests run threads at once carry the label "threads": the
# tsan configuration builds and runs those.
function(zv_add_gtest name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(${name} PRIVATE ZV_GTEST_TIMEOUT_S=${ZV_GTEST_TIMEOUT})
    zv_warnings(${name})
    # An empty value would shift the property list: only given ones go in.
    set(properties TIMEOUT ${ZV_GTEST_TIMEOUT})
    if(T_ENV)
        list(APPEND properties ENVIRONMENT "${T_ENV}")
    endif()
    if(T_LABELS)
        list(APPEND properties LABELS "${T_LABELS}")
    endif()
    # Parameterised cases are named by their suite's name generator, not by
    # a dump of the parameter's bytes.
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
        PROPERTIES ${properties})
endfunction()

# zv_sanitizer_preload(var)
# Sets var to the sanitizer runtimes a system program must preload to load a
# module of a sanitizer build (empty in other builds).
function(zv_sanitizer_preload var)
    set(preload "")
    if(ZV_SANITIZE)
        execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libasan.so
                        OUTPUT_VARIABLE asan OUTPUT_STRIP_TRAILING_WHITESPACE)
        execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libubsan.so
                        OUTPUT_VARIABLE ubsan OUTPUT_STRIP_TRAILING_WHITESPACE)
        set(preload "${asan} ${ubsan}")
    endif()
    set(${var} "${preload}" PARENT_SCOPE)
endfunction()

# zv_add_tool_test(name script module)
# A test whose bash script runs a system program (openssl, pkcs11-tool) that
# loads one of the project's modules; the script gets the module's path.
# Those programs are 64-bit, so the test exists in 64-bit builds only.  In
# sanitizer builds ZV_PRELOAD names the sanitizer runtimes, which the script
# preloads into the program.
function(zv_add_tool_test name script module)
    if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
        return()
    endif()
    zv_sanitizer_preload(preload)
    set(env "")
    if(preload)
        set(env "ZV_PRELOAD=${preload}")
    endif()
    add_test(NAME ${name} COMMAND bash ${script} $<TARGET_FILE:${module}>)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 300)
endfunction()
