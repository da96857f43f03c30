# Helpers shared by every component.

# Warnings for the project's own targets.
function(zv_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra
        $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes>)
    if(ZV_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# zv_add_gtest(name SOURCES a.cpp ... LIBS lib ... [ENV VAR=value ...]
#              [LABELS label ...])
# A GoogleTest binary whose cases are registered with CTest one by one.
# Binaries whose tests run threads at once carry the label "threads": the
# tsan configuration builds and runs those.
function(zv_add_gtest name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    zv_warnings(${name})
    # An empty value would shift the property list: only given ones go in.
    set(properties TIMEOUT 600)
    if(T_ENV)
        list(APPEND properties ENVIRONMENT "${T_ENV}")
    endif()
    if(T_LABELS)
        list(APPEND properties LABELS "${T_LABELS}")
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 60
        PROPERTIES ${properties})
endfunction()
