# The core's tests run against the software token module and compare with
# certificates made by outside tools (tests/data).
add_dependencies(pki_tests zvpkcs11qor)
target_compile_definitions(pki_tests PRIVATE
    SOFTTOKEN_MODULE="$<TARGET_FILE:zvpkcs11qor>"
    PKI_CORE_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data")
target_include_directories(pki_tests PRIVATE ${PROJECT_SOURCE_DIR}/softtoken/include)
# GnuTLS's certtool is a 64-bit program on this machine: the checks that run
# it join only 64-bit builds.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    target_compile_definitions(pki_tests PRIVATE PKI_CORE_WITH_CERTTOOL=1)
endif()
