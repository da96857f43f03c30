# The core's tests compare with certificates made by outside tools
# (tests/data).
target_compile_definitions(pki_tests PRIVATE PKI_CORE_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data")
# GnuTLS's certtool is a 64-bit program on this machine: the checks that run
# it join only 64-bit builds.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    target_compile_definitions(pki_tests PRIVATE PKI_CORE_WITH_CERTTOOL=1)
endif()
