#include "ResidentPages.h"

#if defined(__linux__)
 #include <link.h>
 #include <sys/mman.h>
 #include <unistd.h>

 #include <array>
 #include <cerrno>
 #include <cstdint>

 #ifndef MADV_POPULATE_READ
  #define MADV_POPULATE_READ 22 // Linux 5.14 and later
 #endif
#endif

namespace zivo
{
#if defined(__linux__)
namespace
{
struct Segment
{
    std::uintptr_t start = 0, end = 0;
};

// The loadable segments of the module (this plug-in's shared object, or the program
// it is built into) that holds a given address.
struct OwnModule
{
    std::uintptr_t anAddress = 0;
    std::array<Segment, 16> segments {};
    size_t numSegments = 0;
};

int findOwnModule (dl_phdr_info* info, size_t, void* data)
{
    auto& own = *static_cast<OwnModule*> (data);
    bool holdsTheAddress = false;
    for (int i = 0; i < info->dlpi_phnum; ++i)
    {
        const auto& header = info->dlpi_phdr[i];
        const auto start = (std::uintptr_t) (info->dlpi_addr + header.p_vaddr);
        if (header.p_type == PT_LOAD && own.anAddress >= start && own.anAddress < start + header.p_memsz)
            holdsTheAddress = true;
    }
    if (! holdsTheAddress)
        return 0;

    for (int i = 0; i < info->dlpi_phnum && own.numSegments < own.segments.size(); ++i)
    {
        const auto& header = info->dlpi_phdr[i];
        const auto start = (std::uintptr_t) (info->dlpi_addr + header.p_vaddr);
        if (header.p_type == PT_LOAD)
            own.segments[own.numSegments++] = { start, start + header.p_memsz };
    }
    return 1;
}

void readEveryPage (std::uintptr_t start, std::uintptr_t end, std::uintptr_t pageSize) noexcept
{
    for (auto page = start; page < end; page += pageSize)
        (void) *reinterpret_cast<const volatile char*> (page);
}
}

void bringOwnPagesIntoMemory() noexcept
{
    OwnModule own;
    own.anAddress = reinterpret_cast<std::uintptr_t> (&bringOwnPagesIntoMemory);
    dl_iterate_phdr (findOwnModule, &own);

    const auto pageSize = (std::uintptr_t) sysconf (_SC_PAGESIZE);
    for (size_t i = 0; i < own.numSegments; ++i)
    {
        const auto start = own.segments[i].start & ~(pageSize - 1);
        const auto end = (own.segments[i].end + pageSize - 1) & ~(pageSize - 1);
        // The kernel maps the pages in one call; one older than 5.14 does not know the
        // request, and each page is read instead.
        if (madvise (reinterpret_cast<void*> (start), end - start, MADV_POPULATE_READ) != 0 && errno == EINVAL)
            readEveryPage (start, end, pageSize);
    }
}
#else
void bringOwnPagesIntoMemory() noexcept {}
#endif
}
