# Helpers shared by every component.

# Warnings for the project's own targets.
function(zv_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra
        $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes>)
    if(ZV_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# zv_add_gtest(name SOURCES a.cpp ... LIBS lib ... [ENV VAR=value ...])
# A GoogleTest binary whose cases are registered with CTest one by one.
function(zv_add_gtest name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    zv_warnings(${name})
    # parameterised cases are named by their suite's name generator, not by
    # a dump of the parameter's bytes
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
        PROPERTIES ENVIRONMENT "${T_ENV}" TIMEOUT 600)
endfunction()
