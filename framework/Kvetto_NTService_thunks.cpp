// The per-module entry stubs. Each module hands out three code addresses of its own; a
// call through one enters its target with the module as an extra first argument. The stubs
// are written into a page that is then made read-and-execute, never writable and
// executable at once.
#include <cstring>

#include "framework/Kvetto_NTService.h"
#include "runtime/SysUtils.h"

namespace kv {

namespace {

constexpr size_t kBlockSize = 4096;
constexpr size_t kSlotSize = 32;  // room for the longest stub, aligned

#if defined(__x86_64__) || defined(_M_X64)
void PutLittleEndian(uint8_t* at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// x86-64: move the caller's arguments one place on and put the module first, then jump.
// Windows passes the first arguments in rcx, rdx, r8; System V in rdi, rsi, rdx.
size_t BuildThunk64(uint8_t* code, uint64_t module, uint64_t target) {
#if defined(_WIN32)
    const uint8_t shift[] = {0x49, 0x89, 0xD0,  // mov r8, rdx
                             0x48, 0x89, 0xCA,  // mov rdx, rcx
                             0x48, 0xB9};       // mov rcx, imm64
#else
    const uint8_t shift[] = {0x48, 0x89, 0xF2,  // mov rdx, rsi
                             0x48, 0x89, 0xFE,  // mov rsi, rdi
                             0x48, 0xBF};       // mov rdi, imm64
#endif
    size_t n = 0;
    std::memcpy(code, shift, sizeof shift);
    n += sizeof shift;
    PutLittleEndian(code + n, module, 8);
    n += 8;
    code[n++] = 0x48;  // mov rax, imm64
    code[n++] = 0xB8;
    PutLittleEndian(code + n, target, 8);
    n += 8;
    code[n++] = 0xFF;  // jmp rax
    code[n++] = 0xE0;
    return n;
}
#endif

template <typename T>
uint64_t AddressOf(T pointer) {
    uintptr_t value = 0;
    static_assert(sizeof pointer == sizeof value);
    std::memcpy(&value, &pointer, sizeof value);
    return value;
}

template <typename T>
T CodeAs(const uint8_t* code) {
    T function;
    static_assert(sizeof function == sizeof code);
    std::memcpy(&function, &code, sizeof function);
    return function;
}

}  // namespace

TEntryThunks::TEntryThunks(void* module, void* serviceMain, void* controlHandler,
                           void* consoleHandler) {
    block_ = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, kBlockSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (block_ == nullptr) {
        RaiseLastOSError();
    }
    void* const targets[] = {serviceMain, controlHandler, consoleHandler};
    for (int i = 0; i < 3; ++i) {
        uint8_t* slot = block_ + i * kSlotSize;
#if defined(__x86_64__) || defined(_M_X64)
        BuildThunk64(slot, AddressOf(module), AddressOf(targets[i]));
#elif defined(__i386__) || defined(_M_IX86)
        uint8_t code[14];
        BuildThunk32(code, static_cast<uint32_t>(AddressOf(module)),
                     static_cast<uint32_t>(AddressOf(targets[i])));
        std::memcpy(slot, code, sizeof code);
#else
#error "no entry stub for this processor"
#endif
    }
    DWORD previous = 0;
    if (!VirtualProtect(block_, kBlockSize, PAGE_EXECUTE_READ, &previous)) {
        const DWORD error = GetLastError();
        VirtualFree(block_, 0, MEM_RELEASE);
        RaiseLastOSError(error);
    }
    FlushInstructionCache(GetCurrentProcess(), block_, kBlockSize);
}

TEntryThunks::~TEntryThunks() {
    VirtualFree(block_, 0, MEM_RELEASE);
}

const uint8_t* TEntryThunks::Code(int index) const {
    return block_ + index * kSlotSize;
}

LPSERVICE_MAIN_FUNCTIONA TEntryThunks::ServiceMain() const {
    return CodeAs<LPSERVICE_MAIN_FUNCTIONA>(Code(0));
}

LPHANDLER_FUNCTION TEntryThunks::ControlHandler() const {
    return CodeAs<LPHANDLER_FUNCTION>(Code(1));
}

PHANDLER_ROUTINE TEntryThunks::ConsoleHandler() const {
    return CodeAs<PHANDLER_ROUTINE>(Code(2));
}

}  // namespace kv
