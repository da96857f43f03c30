# The CMS and request checks by outside tools run the openssl command line in
# every build; those that load the built engine module into it, and those
# that run GnuTLS's certtool, need 64-bit programs and join 64-bit builds only.
# A sanitized module needs the sanitizer runtimes preloaded into openssl.
if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND TARGET zvgost_engine)
    set(PKI_TOOL_PRELOAD "")
    if(ZV_SANITIZE)
        execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libasan.so
                        OUTPUT_VARIABLE PKI_LIBASAN OUTPUT_STRIP_TRAILING_WHITESPACE)
        execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libubsan.so
                        OUTPUT_VARIABLE PKI_LIBUBSAN OUTPUT_STRIP_TRAILING_WHITESPACE)
        set(PKI_TOOL_PRELOAD "${PKI_LIBASAN} ${PKI_LIBUBSAN}")
    endif()
    add_dependencies(pki_tests zvgost_engine)
    target_compile_definitions(pki_tests PRIVATE
        PKI_ENGINE_MODULE="$<TARGET_FILE:zvgost_engine>"
        PKI_TOOL_PRELOAD="${PKI_TOOL_PRELOAD}")
endif()
