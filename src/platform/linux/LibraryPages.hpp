#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct AddressRange {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    bool operator==(const AddressRange&) const = default;
};

// The mappings, in a `/proc/PID/smaps` text, of the libraries whose file
// names begin with one of `libraryPrefixes` that hold only clean file pages:
// not writable and with no anonymous (copied-on-write, relocated) page.
// Handing those back costs nothing but reading them again when next run.
std::vector<AddressRange> cleanLibraryMappings(std::string_view smaps, const std::vector<std::string>& libraryPrefixes);

// Asks the kernel to reclaim this process's resident pages of those mappings
// now, rather than when memory runs short. Pages other processes map too stay.
// For code that will not run for a while (a released web view's engine).
// Returns the bytes of the mappings it advised.
std::size_t handBackCleanLibraryPages(const std::vector<std::string>& libraryPrefixes);

}  // namespace velmora
