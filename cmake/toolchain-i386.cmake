# 32-bit x86 build on an x86_64 Debian host with multiarch :i386 packages.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB64_PATHS FALSE)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# Machines whose kernel runs no 32-bit x86 programs (no IA32 emulation) run
# the tests under user-mode emulation; elsewhere they run natively.
execute_process(COMMAND sh -c "printf 'int main(void){return 0;}' | gcc -m32 -x c - -o \"$1\" && \"$1\"" sh
                        ${CMAKE_BINARY_DIR}/zv-native32-probe
                RESULT_VARIABLE ZV_NATIVE32_RESULT OUTPUT_QUIET ERROR_QUIET)
if(NOT ZV_NATIVE32_RESULT EQUAL 0)
    find_program(ZV_QEMU_I386 qemu-i386 REQUIRED)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZV_QEMU_I386} -L /)
endif()
