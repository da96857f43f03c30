# The CMS and request checks by outside tools run the openssl command line in
# every build; those that load the built engine module into it, and those
# that run GnuTLS's certtool, need 64-bit programs and join 64-bit builds only.
# A sanitized module needs the sanitizer runtimes preloaded into openssl.
if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND TARGET zvgost_engine)
    zv_sanitizer_preload(PKI_TOOL_PRELOAD)
    add_dependencies(pki_tests zvgost_engine)
    target_compile_definitions(pki_tests PRIVATE
        PKI_ENGINE_MODULE="$<TARGET_FILE:zvgost_engine>"
        PKI_TOOL_PRELOAD="${PKI_TOOL_PRELOAD}")
endif()
