/*
 * Estimates how much memory this process can still use, from Linux /proc and /sys files.
 * available_memory_bytes() starts from MemAvailable in /proc/meminfo. It then lowers that by the
 * room left in each memory cgroup of the process, and by the room under the address-space limit
 * plus the free bytes of glibc's main heap. A file that cannot be read or parsed drops its bound
 * and does not fail the estimate. The formatting functions print sizes in MB or GB for the
 * histogram memory refusal message, adding decimals when two sizes would otherwise print alike.
 */
#include "core/system_memory.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

namespace quorlane {
namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  text = trimmed(text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, trailing characters and values beyond 64 bits yield none, so "12kB" and "max" do
  // not parse.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The groups of /proc/self/cgroup: ("" for v2, or the v1 controller list,
// path) per line.
std::vector<std::pair<std::string, std::string>> cgroup_paths() {
  std::vector<std::pair<std::string, std::string>> out;
  const std::optional<std::string> text = read_file("/proc/self/cgroup");
  if (!text) return out;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    // Lines with fewer than two colons are skipped. The path after the second colon keeps any
    // later colons.
    if (second == std::string::npos) continue;
    out.emplace_back(line.substr(first + 1, second - first - 1), line.substr(second + 1));
  }
  return out;
}

// The room of the group in `directory` (its own, else the mount's root).
std::optional<std::uint64_t> room_in(const std::string& mount, const std::string& path, const char* limit_file,
                                     const char* usage_file) {
  // When the group's own directory lacks either file, the mount root's pair of files is used
  // instead.
  for (const std::string& directory : {mount + path, mount}) {
    const std::optional<std::string> limit = read_file(directory + "/" + limit_file);
    const std::optional<std::string> usage = read_file(directory + "/" + usage_file);
    if (limit && usage) return cgroup_room_bytes(*limit, *usage);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> cgroup_room() {
  std::optional<std::uint64_t> room;
  // Keeps the smallest room over all groups. A group without a readable bound never clears a bound
  // already found.
  const auto lower = [&](std::optional<std::uint64_t> candidate) {
    if (candidate && (!room || *candidate < *room)) room = candidate;
  };
  for (const auto& [controllers, path] : cgroup_paths()) {
    if (controllers.empty()) {
      lower(room_in("/sys/fs/cgroup", path, "memory.max", "memory.current"));
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      lower(room_in("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes", "memory.usage_in_bytes"));
    }
  }
  return room;
}

// Bytes the main heap holds free, when the calling thread is the process's
// main thread, which allocates from it: mapped, so counted against an
// address-space limit, and handed out again before the heap maps more. A fit
// frees its buffers into that heap, which keeps them mapped while a block
// in use lies above them, and the next fit on the thread reuses them. Other
// threads allocate from heaps of their own, whose free blocks the calling
// thread cannot use: none are counted.
std::uint64_t reusable_heap_bytes() {
#ifdef __GLIBC__
  if (gettid() != getpid()) return 0;
  char* text = nullptr;
  std::size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  if (stream == nullptr) return 0;
  // malloc_info writes XML into the in-memory stream. The buffer is complete only after fclose and
  // is freed whether or not it was parsed.
  const bool written = malloc_info(0, stream) == 0;
  std::fclose(stream);
  const std::uint64_t free_bytes = written ? main_heap_free_bytes(std::string_view(text, size)) : 0;
  std::free(text);
  return free_bytes;
#else
  return 0;
#endif
}

// Field `field` of /proc/self/statm (0: the size the process maps, 1: its
// resident size), in bytes.
std::optional<std::uint64_t> statm_bytes(std::size_t field) {
  const std::optional<std::string> statm = read_file("/proc/self/statm");
  if (!statm) return std::nullopt;
  std::string_view rest(*statm);
  for (std::size_t skipped = 0; skipped < field; ++skipped) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space + 1);
  }
  const std::optional<std::uint64_t> pages = parse_u64(rest.substr(0, rest.find(' ')));
  const long page = sysconf(_SC_PAGESIZE);
  if (!pages || page <= 0) return std::nullopt;
  // statm counts pages: 25000 pages of 4096 bytes give 102400000 bytes.
  return *pages * static_cast<std::uint64_t>(page);
}

}  // namespace

std::optional<std::uint64_t> address_space_room_bytes() {
  rlimit limit{};
  // Without a soft address-space limit there is no bound from this source.
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::optional<std::uint64_t> mapped = statm_bytes(0);
  if (!mapped) return std::nullopt;
  // The room below the soft limit, never negative, plus the free main-heap bytes. A limit of 8 GB
  // with 6 GB mapped and 1 GB free in the heap gives 3 GB.
  return (limit.rlim_cur > *mapped ? limit.rlim_cur - *mapped : 0) + reusable_heap_bytes();
}

std::optional<std::uint64_t> meminfo_available_bytes(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  std::size_t at = 0;
  while (at < meminfo.size()) {
    // The last line may lack a newline. end is clamped to the text size, and at then moves past
    // the end, which stops the loop.
    const std::size_t end = std::min(meminfo.find('\n', at), meminfo.size());
    const std::string_view line = meminfo.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kKey)) continue;
    std::string_view value = trimmed(line.substr(kKey.size()));
    const bool kilobytes = value.ends_with("kB");
    if (kilobytes) value.remove_suffix(2);
    const std::optional<std::uint64_t> number = parse_u64(value);
    if (!number) return std::nullopt;
    // A kB suffix scales by 1024: "MemAvailable:  2048 kB" gives 2097152. A value without the
    // suffix is taken as bytes.
    return kilobytes ? *number * 1024 : *number;
  }
  return std::nullopt;
}

std::uint64_t main_heap_free_bytes(std::string_view info) {
  // Only heap 0, the main heap, is read. Its block is cut at its closing tag so entries of later
  // heaps are not matched.
  const std::size_t start = info.find("<heap nr=\"0\">");
  if (start == std::string_view::npos) return 0;
  const std::size_t end = info.find("</heap>", start);
  const std::string_view heap = info.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::uint64_t total = 0;
  // Adds the free bytes of the fast bins and of the other bins. A missing entry or an unparsable
  // size counts as 0.
  for (const std::string_view type : {"fast", "rest"}) {
    const std::size_t entry = heap.find("<total type=\"" + std::string(type) + "\"");
    if (entry == std::string_view::npos) continue;
    const std::size_t size_at = heap.find("size=\"", entry);
    if (size_at == std::string_view::npos) continue;
    // Skips the six characters of size=" and takes the digits up to the closing quote.
    const std::string_view digits = heap.substr(size_at + 6, heap.find('"', size_at + 6) - (size_at + 6));
    total += parse_u64(digits).value_or(0);
  }
  return total;
}

std::optional<std::uint64_t> cgroup_room_bytes(std::string_view limit, std::string_view usage) {
  const std::optional<std::uint64_t> cap = parse_u64(limit);
  const std::optional<std::uint64_t> used = parse_u64(usage);
  // "max" (v2) does not parse; v1 writes its "no limit" as a page-rounded
  // 2^63 - 1.
  if (!cap || !used || *cap >= (std::uint64_t{1} << 62)) return std::nullopt;
  // A limit of 1000 with usage of 1200 gives 0 instead of a wrapped value.
  return *cap > *used ? *cap - *used : 0;
}

std::optional<std::uint64_t> available_memory_bytes() {
  const std::optional<std::string> meminfo = read_file("/proc/meminfo");
  if (!meminfo) return std::nullopt;
  std::optional<std::uint64_t> available = meminfo_available_bytes(*meminfo);
  if (!available) return std::nullopt;
  // Each bound can only lower the estimate, and an unknown bound leaves it as it is.
  if (const std::optional<std::uint64_t> room = cgroup_room()) available = std::min(*available, *room);
  if (const std::optional<std::uint64_t> room = address_space_room_bytes()) available = std::min(*available, *room);
  return available;
}

namespace {

std::string memory_size_text(std::uint64_t bytes, int decimals) {
  constexpr double kMb = 1024.0 * 1024.0;
  constexpr double kGb = kMb * 1024.0;
  char text[64];
  // Units are binary: 1610612736 bytes print as "1.5 GB" at one decimal. Sizes below 1 MB print as
  // exact byte counts.
  if (static_cast<double>(bytes) >= kGb) {
    std::snprintf(text, sizeof text, "%.*f GB", decimals, static_cast<double>(bytes) / kGb);
  } else if (static_cast<double>(bytes) >= kMb) {
    std::snprintf(text, sizeof text, "%.*f MB", decimals, static_cast<double>(bytes) / kMb);
  } else {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  }
  return text;
}

}  // namespace

std::optional<std::uint64_t> resident_memory_bytes() { return statm_bytes(1); }

void release_free_heap_memory() noexcept {
#ifdef __GLIBC__
  // Hands free heap memory back to the system. On other C libraries this does nothing.
  malloc_trim(0);
#endif
}

std::string format_memory_size(std::uint64_t bytes) { return memory_size_text(bytes, 1); }

std::pair<std::string, std::string> format_memory_sizes_apart(std::uint64_t first, std::uint64_t second) {
  for (int decimals = 1;; ++decimals) {
    std::pair<std::string, std::string> texts{memory_size_text(first, decimals), memory_size_text(second, decimals)};
    // Adds decimals until the texts differ: 1.02 GB and 1.04 GB both read "1.0 GB", then "1.02 GB"
    // and "1.04 GB". Equal sizes, or nine decimals, also end the loop, so it always stops.
    if (texts.first != texts.second || first == second || decimals == 9) return texts;
  }
}

std::string histogram_memory_refusal_text(std::uint64_t projected, std::uint64_t available,
                                          std::string_view settings) {
  const auto [projection, room] = format_memory_sizes_apart(projected, available);
  return "projected histogram memory " + projection + " exceeds the " + room + " available; lower " +
         std::string(settings);
}

}  // namespace quorlane
