// How much memory the process may still take, for the checks that refuse a
// configuration before it runs the machine out of memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane {

// MemAvailable of /proc/meminfo, lowered to the room the process's memory
// cgroup leaves when that is less: the limit minus the current usage (v2:
// memory.max and memory.current, v1: memory.limit_in_bytes and
// memory.usage_in_bytes, in the process's own group or else the mount's
// root), and to the address space an RLIMIT_AS leaves (the limit minus what
// the process maps now). None when /proc/meminfo holds no MemAvailable.
std::optional<std::uint64_t> available_memory_bytes();

// The parts, on the files' texts.
// MemAvailable of a /proc/meminfo text, in bytes.
std::optional<std::uint64_t> meminfo_available_bytes(std::string_view meminfo);
// A cgroup limit and usage (decimal bytes; "max" or a limit of 2^62 and more
// is no limit): the limit minus the usage, 0 when the usage exceeds it; none
// without a limit or when a text is not a number.
std::optional<std::uint64_t> cgroup_room_bytes(std::string_view limit, std::string_view usage);

// A byte count for messages: "31.2 GB", "512.0 MB" (GB = 2^30, MB = 2^20
// bytes, one decimal), below 1 MB "123456 bytes".
std::string format_memory_size(std::uint64_t bytes);

}  // namespace quorlane
