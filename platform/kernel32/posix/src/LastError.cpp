#include "LastError.h"

#include <cstdio>
#include <exception>
#include <new>

namespace kernel32::detail {
namespace {

constexpr std::size_t kReasonCapacity = 2048;

// Trivially destructible on purpose: a library destructor that runs during exit, after this
// thread's C++ thread_local objects are gone, may still fail a call and record why.
struct ThreadState {
    DWORD lastError;
    DWORD reasonCode;
    std::size_t reasonLength;
    char reason[kReasonCapacity];
};

thread_local ThreadState t_state;

bool isContinuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; }

} // namespace

DWORD lastError() noexcept { return t_state.lastError; }

void setLastError(DWORD code) noexcept {
    t_state.lastError = code;
    t_state.reasonLength = 0;
}

void setCodeOnly(DWORD code) noexcept { t_state.lastError = code; }

// Long reasons lose their middle, so both the file name and the linker's verdict survive.
void remember(DWORD code, std::initializer_list<std::string_view> parts) noexcept {
    ThreadState& state = t_state;
    state.lastError = code;
    state.reasonCode = code;
    std::size_t total = 0;
    for (std::string_view part : parts) {
        total += part.size();
    }
    auto byteAt = [&parts](std::size_t index) {
        for (std::string_view part : parts) {
            if (index < part.size()) {
                return part[index];
            }
            index -= part.size();
        }
        return '\0';
    };
    std::size_t out = 0;
    if (total <= kReasonCapacity) {
        for (std::size_t i = 0; i < total; ++i) {
            state.reason[out++] = byteAt(i);
        }
    } else {
        constexpr std::string_view marker = " ... ";
        constexpr std::size_t keep = kReasonCapacity - marker.size();
        std::size_t headEnd = keep / 2;
        while (headEnd > 0 && isContinuation(byteAt(headEnd))) {
            --headEnd;
        }
        std::size_t tailBegin = total - (keep - keep / 2);
        while (tailBegin < total && isContinuation(byteAt(tailBegin))) {
            ++tailBegin;
        }
        for (std::size_t i = 0; i < headEnd; ++i) {
            state.reason[out++] = byteAt(i);
        }
        for (char c : marker) {
            state.reason[out++] = c;
        }
        for (std::size_t i = tailBegin; i < total; ++i) {
            state.reason[out++] = byteAt(i);
        }
    }
    state.reasonLength = out;
}

void rememberCurrentException() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        remember(ERROR_NOT_ENOUGH_MEMORY, {"out of memory"});
    } catch (const std::exception& e) {
        remember(ERROR_INTERNAL_ERROR, {e.what()});
    } catch (...) {
        remember(ERROR_INTERNAL_ERROR, {"unknown exception"});
    }
}

void rememberUnknownHandle(const void* handle) noexcept {
    char text[128];
    std::snprintf(text, sizeof text, "handle %p was not returned by LoadLibraryW or has already been freed", handle);
    remember(ERROR_MOD_NOT_FOUND, {text});
}

std::string_view reasonFor(DWORD code) noexcept {
    const ThreadState& state = t_state;
    if (state.reasonLength == 0 || state.reasonCode != code) {
        return {};
    }
    return {state.reason, state.reasonLength};
}

} // namespace kernel32::detail
