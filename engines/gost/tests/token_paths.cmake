# The engine's token paths against the software token module.  In 64-bit
# builds the certificate requests signed on the token are also checked by
# GnuTLS's certtool; the 32-bit build checks them through OpenSSL only.
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/libp11/CMakeLists.txt
        OR NOT EXISTS ${PROJECT_SOURCE_DIR}/softtoken/CMakeLists.txt)
    return()
endif()

zv_add_gtest(zvgost_token_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_paths_test.cpp
    LIBS p11 zvgost)
add_dependencies(zvgost_token_tests zvpkcs11qor)
target_include_directories(zvgost_token_tests PRIVATE
    ${PROJECT_SOURCE_DIR}/libp11/tests ${PROJECT_SOURCE_DIR}/softtoken/include)
target_compile_definitions(zvgost_token_tests PRIVATE
    SOFTTOKEN_MODULE="$<TARGET_FILE:zvpkcs11qor>")
find_program(ZV_CERTTOOL_PROGRAM certtool)
if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND ZV_CERTTOOL_PROGRAM)
    target_compile_definitions(zvgost_token_tests PRIVATE
        ZV_CERTTOOL="${ZV_CERTTOOL_PROGRAM}")
endif()

# The engine from several threads at once (the tsan configuration runs these).
zv_add_gtest(zvgost_thread_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/threads_test.cpp
    LIBS p11 zvgost
    LABELS threads)
add_dependencies(zvgost_thread_tests zvpkcs11qor)
target_include_directories(zvgost_thread_tests PRIVATE
    ${PROJECT_SOURCE_DIR}/libp11/tests ${PROJECT_SOURCE_DIR}/softtoken/include
    ${PROJECT_SOURCE_DIR}/softtoken/tests)
target_compile_definitions(zvgost_thread_tests PRIVATE
    SOFTTOKEN_MODULE="$<TARGET_FILE:zvpkcs11qor>")
