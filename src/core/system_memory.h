// How much memory the process may still take, for the checks that refuse a
// configuration before it runs the machine out of memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorlane {

// MemAvailable of /proc/meminfo, lowered to the room the process's memory
// cgroup leaves when that is less: the limit minus the current usage (v2:
// memory.max and memory.current, v1: memory.limit_in_bytes and
// memory.usage_in_bytes, in the process's own group or else the mount's
// root), and to address_space_room_bytes(). None when /proc/meminfo holds no
// MemAvailable.
std::optional<std::uint64_t> available_memory_bytes();

// The address space an RLIMIT_AS leaves: the limit minus what the process
// maps now, plus the free bytes of the main heap when the calling thread is
// the main thread (mapped already, they serve its next allocations); none
// without a limit. The free bytes of the histogram storage count as used: a
// fit unmaps the storage when it ends (all but half a megabyte), so it holds
// many only while another fit is under way, and then they are blocks of that
// fit's sizes, ranges its lists left and the unused ends of replaced
// mappings, which the new fit's histograms and lists need not fit in.
std::optional<std::uint64_t> address_space_room_bytes();

// The process's resident memory (/proc/self/statm); none where it cannot be
// read.
std::optional<std::uint64_t> resident_memory_bytes();

// Hands the pages the C library's heaps hold free back to the system (and
// unmaps a free top of the main heap): after a call, so that the memory it
// took counts as available again, also for a memory cgroup, which counts the
// pages a process keeps.
void release_free_heap_memory() noexcept;

// The parts, on the files' texts.
// MemAvailable of a /proc/meminfo text, in bytes.
std::optional<std::uint64_t> meminfo_available_bytes(std::string_view meminfo);
// The free bytes of the main heap in a malloc_info text: the sizes of the
// "fast" and "rest" totals (free blocks and the heap's top) of its
// `<heap nr="0">` block; 0 without one.
std::uint64_t main_heap_free_bytes(std::string_view malloc_info);
// A cgroup limit and usage (decimal bytes; "max" or a limit of 2^62 and more
// is no limit): the limit minus the usage, 0 when the usage exceeds it; none
// without a limit or when a text is not a number.
std::optional<std::uint64_t> cgroup_room_bytes(std::string_view limit, std::string_view usage);

// A byte count for messages: "31.2 GB", "512.0 MB" (GB = 2^30, MB = 2^20
// bytes, one decimal), below 1 MB "123456 bytes".
std::string format_memory_size(std::uint64_t bytes);

// Two different byte counts for one message, as format_memory_size writes
// them but with as many decimals (the same for both, at most 9) as it takes
// for the two texts to differ: "3.1 GB" and "3.1 GB" become "3.14 GB" and
// "3.08 GB".
std::pair<std::string, std::string> format_memory_sizes_apart(std::uint64_t first, std::uint64_t second);

// A refusal's text: "projected histogram memory {projected} exceeds the
// {available} available; lower {settings}", the sizes as
// format_memory_sizes_apart writes them.
std::string histogram_memory_refusal_text(std::uint64_t projected, std::uint64_t available,
                                          std::string_view settings);

}  // namespace quorlane
