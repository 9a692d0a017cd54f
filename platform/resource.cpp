// The resource calls, over the compiled resources embedded in the executable
// (see cmake/Resources.cmake). A resource handle points at its entry there.
#include "platform/internal.h"
#include "platform/resource_blob.h"

// Defined by the executable's embedded resources; absent in one that has none.
extern "C" const std::uint8_t padorello_resources_begin[] __attribute__((weak));
extern "C" const std::uint8_t padorello_resources_end[] __attribute__((weak));

namespace platform {

std::span<const std::uint8_t> ModuleResources()
{
    // In an executable without resources nothing defines the weak symbols, so their addresses are
    // null and the result is an empty span.
    if (padorello_resources_begin == nullptr || padorello_resources_end == nullptr)
        return {};
    return {padorello_resources_begin, padorello_resources_end};
}

} // namespace platform

namespace {

bool EntryAt(HRSRC resource, platform::ResourceEntry* entry)
{
    auto blob = platform::ModuleResources();
    auto at = reinterpret_cast<const std::uint8_t*>(resource);
    // The handle must lie inside the blob before anything is parsed from it; with an empty blob no
    // handle passes.
    if (resource == nullptr || at < blob.data() || at >= blob.data() + blob.size())
        return false;
    std::size_t offset = static_cast<std::size_t>(at - blob.data());
    bool found = false;
    // The walk starts at the handle's own entry and stops after it, so entry->offset comes out as
    // 0, counted from the handle and not from the whole blob.
    platform::WalkResources(blob.subspan(offset), [&](const platform::ResourceEntry& first) {
        *entry = first;
        found = true;
        return false;
    });
    return found;
}

} // namespace

extern "C" HRSRC WINAPI FindResourceA(HMODULE, LPCSTR name, LPCSTR type)
{
    auto blob = platform::ModuleResources();
    platform::ResourceEntry entry;
    if (name == nullptr || type == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!platform::FindResourceEntry(blob, type, name, &entry)) {
        // A second walk only picks the error code. It stops at the first entry of the type; an
        // empty blob leaves typeKnown false, which reports the type as missing.
        bool typeKnown = false;
        platform::WalkResources(blob, [&](const platform::ResourceEntry& any) {
            typeKnown = platform::ResourceNameMatches(any.type, type);
            return !typeKnown;
        });
        SetLastError(typeKnown ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    // The handle is the address of the entry's header, not of its data, so that EntryAt can parse
    // the entry again from it.
    return reinterpret_cast<HRSRC>(const_cast<std::uint8_t*>(blob.data() + entry.offset));
}

extern "C" HGLOBAL WINAPI LoadResource(HMODULE, HRSRC resource)
{
    platform::ResourceEntry entry;
    if (!EntryAt(resource, &entry)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // Points into the embedded blob itself: nothing is copied or allocated, and LockResource hands
    // the same pointer back.
    return const_cast<std::uint8_t*>(entry.data.data());
}

extern "C" LPVOID WINAPI LockResource(HGLOBAL data) { return data; }

extern "C" DWORD WINAPI SizeofResource(HMODULE, HRSRC resource)
{
    platform::ResourceEntry entry;
    if (!EntryAt(resource, &entry)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    return static_cast<DWORD>(entry.data.size());
}
