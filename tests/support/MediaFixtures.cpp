/*
 * Makes small media files for tests from GStreamer pipelines, external programs or given bytes,
 * and keeps them in a cache shared between processes. A recipe is hashed into a digest that names
 * its folder, so the same recipe finds its file again and a changed one gets a new folder. The
 * file is made in a work folder beside the target and then hard-linked into place, so readers see
 * a whole file or none. Pipelines and programs run under a mutex and then a file lock, watched for
 * stalls by their CPU time. The named clips near the end are recipes for this machinery.
 */
#include "support/MediaFixtures.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/tag/tag.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <memory>
#include <mutex>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/FileUtil.h"
#include "platform/Random.h"
#include "platform/Sha256.h"

namespace marquelle::testing {
namespace {

// Raise when the way files are made changes, so caches of older builds are not reused.
constexpr std::string_view kMakerVersion = "1";
// mediaFixture gives this name to the filesink it appends and finds the sink by it again, so a
// caller's pipeline must not use the name itself.
constexpr const char* kSinkName = "marquelle_fixture_sink";

// Serialises generation inside one process; other processes take the fixture's maker lock.
std::mutex& generationMutex() {
  // A function-local static is built at first use, so even a fixture asked for during static
  // initialisation finds the mutex ready.
  static std::mutex mutex;
  return mutex;
}

// One process at a time makes a given fixture: on a fresh build tree many test processes ask for
// the same file at once, and each making its own copy multiplies the load they all wait under.
// The others wait for the lock (however long the making takes) and then find the file published.
// The lock is an flock(2) on a file beside the published one, so it ends with its process.
class MakerLock {
 public:
  explicit MakerLock(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const std::filesystem::path lockFile = folder / ".making";
    // Close-on-exec keeps the descriptor out of the programs runProgram starts; an inherited copy
    // would keep the lock held after this process closed its own.
    fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + lockFile.string());
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        // Saved first because close may change errno. The destructor does not run when a
        // constructor throws, so the descriptor is closed by hand here.
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "Cannot lock " + lockFile.string());
      }
    }
  }
  // Closing the descriptor releases the lock. The lock file itself stays, so that later makers
  // lock the same inode.
  ~MakerLock() { ::close(fd_); }
  MakerLock(const MakerLock&) = delete;
  MakerLock& operator=(const MakerLock&) = delete;

 private:
  int fd_ = -1;
};

// Tells a maker that has hung from one a loaded machine makes slow: it has stalled once the CPU
// time it used has not grown for the whole limit (a busy machine gives every runnable process its
// share, so a working encoder always moves). A maker that works but never ends (a live source)
// is stopped once ten times the limit has passed in all.
class StallWatch {
 public:
  explicit StallWatch(std::chrono::seconds limit) : limit_(limit) {}
  // Takes the total CPU time used so far, not a difference, and has to be called repeatedly to
  // notice progress. With a limit of 20 s it answers true after more than 20 s without growth, or
  // more than 200 s after construction even while the time still grows.
  bool stalled(std::chrono::nanoseconds cpuTime) {
    const auto now = std::chrono::steady_clock::now();
    if (cpuTime > lastCpuTime_) {
      lastCpuTime_ = cpuTime;
      lastProgress_ = now;
    }
    return now - lastProgress_ > limit_ || now - began_ > 10 * limit_;
  }

 private:
  const std::chrono::seconds limit_;
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  // Starts below zero so that a first report of 0 already counts as progress.
  std::chrono::nanoseconds lastCpuTime_{-1};
  // Must stay declared after began_, because members are initialised in the order of their
  // declaration.
  std::chrono::steady_clock::time_point lastProgress_ = began_;
};

// Counts all threads of this process. That takes in GStreamer's streaming threads, which do the
// work while runToEnd waits, but also any other thread the test keeps busy.
std::chrono::nanoseconds processCpuTime() {
  timespec used{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// The CPU time child `pid` has used (user and system, from /proc), or none when unreadable.
std::optional<std::chrono::nanoseconds> childCpuTime(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  std::getline(in, stat);
  // The command name stands in parentheses and may itself hold spaces or a ')', so the fields are
  // counted from the last one.
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  // The fields after the command name start with the third (state); utime and stime are the 14th
  // and 15th, in clock ticks.
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string field;
  long long ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::atoll(field.c_str());
  }
  // With 100 ticks a second, 120 user and 30 system ticks add up to 150, which gives 1.5 s in
  // nanoseconds.
  return std::chrono::nanoseconds(ticks * 1'000'000'000LL / ::sysconf(_SC_CLK_TCK));
}

// When the start fails and throws, call_once leaves the flag unset, so the next caller tries
// again.
void ensureGStreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      std::string message = error ? error->message : "unknown error";
      g_clear_error(&error);
      throw std::runtime_error("GStreamer could not start: " + message);
    }
  });
}

struct GstObjectDeleter {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
using ElementPtr = std::unique_ptr<GstElement, GstObjectDeleter>;
using BusPtr = std::unique_ptr<GstBus, GstObjectDeleter>;

struct MessageDeleter {
  void operator()(GstMessage* message) const { gst_message_unref(message); }
};
using MessagePtr = std::unique_ptr<GstMessage, MessageDeleter>;

struct TagListDeleter {
  void operator()(GstTagList* list) const { gst_tag_list_unref(list); }
};
using TagListPtr = std::unique_ptr<GstTagList, TagListDeleter>;

// Removes a folder tree when it goes out of scope.
struct FolderCleanup {
  std::filesystem::path folder;
  ~FolderCleanup() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// The name is joined to the cache folder's path: a slash or ".." would lead out of the digest's
// folder, and a NUL would cut the path short in C calls.
void checkFileName(std::string_view fileName) {
  if (fileName.empty() || fileName == "." || fileName == ".." || fileName.find('/') != std::string_view::npos ||
      fileName.find('\0') != std::string_view::npos) {
    throw std::invalid_argument(fmt::format("A fixture name must be a plain file name, not '{}'", fileName));
  }
}

// The parsed error and debug text belong to this function, so both are freed once the message has
// been built from them.
std::string errorText(GstMessage* message) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  std::string text = fmt::format("{} ({}: {})", error ? error->message : "unknown error",
                                 GST_OBJECT_NAME(GST_MESSAGE_SRC(message)), debug ? debug : "");
  g_clear_error(&error);
  g_free(debug);
  return text;
}

// Runs a pipeline until end-of-stream; throws with GStreamer's error otherwise, or when the
// process has used no CPU time for `stallLimit` (the pipeline waits on something that never comes)
// or ten times that has passed (it never ends).
void runToEnd(GstElement* pipeline, std::chrono::seconds stallLimit, std::string_view what) {
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The cause waits as an error message on the bus. It is read before the switch to NULL,
    // because a pipeline flushes its bus on the way there.
    BusPtr bus(gst_element_get_bus(pipeline));
    MessagePtr message(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
    const std::string detail = message ? errorText(message.get()) : "state change failed";
    gst_element_set_state(pipeline, GST_STATE_NULL);
    throw std::runtime_error(fmt::format("Fixture {} could not start: {}", what, detail));
  }
  BusPtr bus(gst_element_get_bus(pipeline));
  StallWatch watch(stallLimit);
  MessagePtr message;
  // Each pop waits at most a second, so the watch gets a fresh CPU reading about once a second
  // while the pipeline runs.
  while (!message && !watch.stalled(processCpuTime())) {
    message.reset(gst_bus_timed_pop_filtered(bus.get(), GST_SECOND,
                                             static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  }
  std::string failure;
  if (!message) {
    failure = fmt::format("no end of stream: no work done for {} s, or none within {} s", stallLimit.count(),
                          10 * stallLimit.count());
  } else if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
    failure = errorText(message.get());
  }
  // Done on success and failure alike: it stops the streaming threads and makes the filesink close
  // its file before the caller looks at it. An element must also be in NULL before its last
  // reference goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  if (!failure.empty()) {
    throw std::runtime_error(fmt::format("Fixture {} failed: {}", what, failure));
  }
}

// Builds a pipeline from a gst-launch style description without starting it. The fatal-errors flag
// turns a missing element into an error instead of a partly built pipeline.
ElementPtr parsePipeline(const std::string& description, std::string_view what) {
  GError* error = nullptr;
  GstElement* element =
      gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
  if (error != nullptr) {
    std::string message = error->message;
    g_clear_error(&error);
    if (element != nullptr) gst_object_unref(element);
    throw std::runtime_error(fmt::format("Fixture {}: bad pipeline '{}': {}", what, description, message));
  }
  if (element == nullptr || !GST_IS_BIN(element)) {
    if (element != nullptr) gst_object_unref(element);
    throw std::runtime_error(fmt::format("Fixture {}: pipeline '{}' is not a bin", what, description));
  }
  return ElementPtr(element);
}

// The result holds a reference of its own, so callers may use it as a temporary: it lives until
// the end of the full expression that sets the property.
ElementPtr childByName(GstElement* pipeline, const std::string& name, std::string_view what) {
  GstElement* child = gst_bin_get_by_name(GST_BIN(pipeline), name.c_str());
  if (child == nullptr) {
    throw std::runtime_error(fmt::format("Fixture {}: no element named '{}'", what, name));
  }
  return ElementPtr(child);
}

// Each text is converted to the type GStreamer has registered for its tag: strings are taken as
// they are, date-times are read as ISO 8601, and other types such as dates and numbers go through
// GStreamer's deserializer. An unknown tag or an unreadable value throws, so a typing slip in a
// test does not pass as a missing tag.
TagListPtr makeTagList(const MediaFixtureSpec& spec, std::string_view what) {
  TagListPtr list(gst_tag_list_new_empty());
  for (const auto& [name, textValue] : spec.tags) {
    if (!gst_tag_exists(name.c_str())) {
      throw std::runtime_error(fmt::format("Fixture {}: unknown tag '{}'", what, name));
    }
    const GType type = gst_tag_get_type(name.c_str());
    GValue value = G_VALUE_INIT;
    g_value_init(&value, type);
    bool parsed = true;
    if (type == G_TYPE_STRING) {
      g_value_set_string(&value, textValue.c_str());
    } else if (type == GST_TYPE_DATE_TIME) {
      GstDateTime* date = gst_date_time_new_from_iso8601_string(textValue.c_str());
      parsed = date != nullptr;
      // The value takes over the date, and g_value_unset frees it later.
      if (parsed) g_value_take_boxed(&value, date);
    } else {
      parsed = gst_value_deserialize(&value, textValue.c_str());
    }
    if (!parsed) {
      // A GValue has no destructor, so it must be unset by hand before the exception leaves.
      g_value_unset(&value);
      throw std::runtime_error(fmt::format("Fixture {}: cannot read '{}' as tag '{}'", what, textValue, name));
    }
    gst_tag_list_add_value(list.get(), GST_TAG_MERGE_APPEND, name.c_str(), &value);
    g_value_unset(&value);
  }
  if (!spec.coverArt.empty()) {
    GstSample* sample =
        gst_tag_image_data_to_image_sample(reinterpret_cast<const guint8*>(spec.coverArt.data()),
                                           static_cast<guint>(spec.coverArt.size()), GST_TAG_IMAGE_TYPE_FRONT_COVER);
    if (sample == nullptr) {
      throw std::runtime_error(fmt::format("Fixture {}: the cover art is not an image GStreamer knows", what));
    }
    gst_tag_list_add(list.get(), GST_TAG_MERGE_APPEND, GST_TAG_IMAGE, sample, nullptr);
    // The list holds its own reference to the sample, so this one can go.
    gst_sample_unref(sample);
  }
  return list;
}

// Gives the tags to every element that writes them; it is an error when none does.
void applyTags(GstElement* pipeline, const MediaFixtureSpec& spec, std::string_view what) {
  if (spec.tags.empty() && spec.coverArt.empty()) {
    return;
  }
  TagListPtr list = makeTagList(spec, what);
  int setters = 0;
  GstIterator* iterator = gst_bin_iterate_all_by_interface(GST_BIN(pipeline), GST_TYPE_TAG_SETTER);
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(iterator, &item)) {
      case GST_ITERATOR_OK:
        gst_tag_setter_merge_tags(GST_TAG_SETTER(g_value_get_object(&item)), list.get(), GST_TAG_MERGE_REPLACE);
        ++setters;
        g_value_reset(&item);
        break;
      // The bin's contents changed during the walk, so it starts over and the count with it.
      // Elements met a second time come to no harm, as the merge replaces the tags they already
      // have.
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(iterator);
        setters = 0;
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(iterator);
  if (setters == 0) {
    throw std::runtime_error(fmt::format("Fixture {}: tags asked for, but no element of the pipeline writes tags", what));
  }
}

// Whatever shapes the finished file must be added here, or a changed recipe would find the old
// file. The timeout is left out because it only limits the making. The prefixes keep "ab", "c"
// (2:ab;1:c;) apart from "a", "bc" (1:a;2:bc;), which plain joining would turn into the same text.
// The 20 hex digits kept are 80 bits of the hash.
std::string specDigest(std::string_view fileName, const MediaFixtureSpec& spec) {
  // Length-prefixed fields, so no two different specs can produce the same text.
  std::string text;
  auto add = [&text](std::string_view field) { text += fmt::format("{}:{};", field.size(), field); };
  add(kMakerVersion);
  add(fileName);
  add(spec.pipeline);
  for (const auto& [name, contents] : spec.inputFiles) {
    add(name);
    add(contents);
  }
  // Marks where the input files end; without it an input file and a tag with the same name and
  // text would give the same digest.
  add("tags");
  for (const auto& [name, value] : spec.tags) {
    add(name);
    add(value);
  }
  add(spec.coverArt);
  return sha256Hex(text).substr(0, 20);
}

std::filesystem::path publishedPath(std::string_view digest, std::string_view fileName) {
  return fixtureCacheDirectory() / std::string(digest) / std::string(fileName);
}

// Makes a private working folder beside the published file (same file system, so link works).
std::filesystem::path makeWorkFolder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  // mkdtemp replaces the six X in this string in place, so afterwards it holds the path of the new
  // folder.
  std::string pattern = (folder / ".work-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "Cannot make a fixture work folder in " + folder.string());
  }
  return pattern;
}

// Publishes `made` as `target` unless another process got there first (then its file is kept).
void publish(const std::filesystem::path& made, const std::filesystem::path& target) {
  // A hard link appears in one step and fails with EEXIST instead of replacing a file that another
  // test may have open. The published name stays valid when the work folder and its own name for
  // the file are removed.
  if (::link(made.c_str(), target.c_str()) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "Cannot publish fixture " + target.string());
  }
}

bool isRegularFile(const std::filesystem::path& path) {
  // The error_code form makes a missing path a plain false instead of an exception.
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::filesystem::path fixtureCacheDirectory() {
  // An empty variable counts as unset. A relative path is made absolute, so the paths handed out
  // stay right if the working directory changes later.
  if (const char* configured = std::getenv("MARQUELLE_FIXTURE_CACHE"); configured != nullptr && configured[0] != '\0') {
    std::filesystem::path folder = std::filesystem::absolute(configured);
    std::filesystem::create_directories(folder);
    return folder;
  }
  // A shared temporary folder: make it ours and private, and refuse one someone else planted.
  const std::filesystem::path folder = fmt::format("/tmp/marquelle-fixtures-{}", ::getuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "Cannot make " + folder.string());
  }
  // lstat does not follow links, so a symlink at this path fails the directory test. The mask 0077
  // covers group and others: mode 0700 leaves 0 and passes, while 0755 leaves 0055 and is refused.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 0077) != 0) {
    throw std::runtime_error(folder.string() + " is not a private folder of this user; set MARQUELLE_FIXTURE_CACHE");
  }
  return folder;
}

std::filesystem::path mediaFixture(std::string_view fileName, const MediaFixtureSpec& spec) {
  checkFileName(fileName);
  const std::string digest = specDigest(fileName, spec);
  const std::filesystem::path target = publishedPath(digest, fileName);
  // The common case, a file made earlier, is answered without a lock and without starting
  // GStreamer. This is sound because publish only ever shows finished files.
  if (isRegularFile(target)) {
    return target;
  }
  // The mutex comes first, so threads of this process queue here and at most one of them waits for
  // the file lock. programFixture takes the two in the same order, which rules out a deadlock
  // between them.
  std::lock_guard lock(generationMutex());
  MakerLock maker(target.parent_path());
  // Another thread or process may have published the file while this one waited for the locks.
  if (isRegularFile(target)) {
    return target;
  }
  ensureGStreamer();
  const std::string what(fileName);
  // Declared after the lock and before the pipeline, so destruction runs the other way: the
  // elements go first, then the folder with their files, and the lock last. This holds on every
  // exception below as well.
  FolderCleanup work{makeWorkFolder(target.parent_path())};
  const std::filesystem::path made = work.folder / what;

  // The sink is joined to the end of the description, so spec.pipeline must end with the element
  // whose output is to become the file.
  ElementPtr pipeline = parsePipeline(spec.pipeline + fmt::format(" ! filesink name={}", kSinkName), what);
  // Set as a property rather than written into the description, so the path needs no quoting for
  // the pipeline parser.
  g_object_set(childByName(pipeline.get(), kSinkName, what).get(), "location", made.c_str(), nullptr);
  int inputIndex = 0;
  for (const auto& [elementName, contents] : spec.inputFiles) {
    // elementName must be the name of an element in the pipeline that has a location property,
    // such as a filesrc; it is pointed at a file holding the contents.
    const std::filesystem::path input = work.folder / fmt::format("input-{}", inputIndex++);
    writeFileAtomically(input, contents);
    g_object_set(childByName(pipeline.get(), elementName, what).get(), "location", input.c_str(), nullptr);
  }
  // Has to come before the start, since the tag writers put the tags into the stream as they run.
  applyTags(pipeline.get(), spec, what);
  runToEnd(pipeline.get(), spec.timeout, what);
  if (!isRegularFile(made)) {
    throw std::runtime_error(fmt::format("Fixture {}: the pipeline ended without writing a file", what));
  }
  publish(made, target);
  return target;
}

namespace {

// Runs argv to its end, its output and errors into `log`; the text of what went wrong, or empty.
// The program is ended when it has used no CPU time for `stallLimit`, or after ten times that.
std::string runProgram(const std::vector<std::string>& arguments, const std::filesystem::path& log,
                       std::chrono::seconds stallLimit) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order they were added: standard output must already point at the log
  // when standard error is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  // The pointers refer to the strings in `arguments`, which outlive the spawn call; the cast only
  // satisfies the C signature.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (spawned != 0) return fmt::format("cannot run {}: {}", arguments.front(), std::strerror(spawned));
  StallWatch watch(stallLimit);
  int status = 0;
  for (int round = 0;; ++round) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return fmt::format("waiting for {} failed", arguments.front());
    // With 10 ms of sleep a round, the CPU time is read about once a second, while the end of the
    // program is noticed within some 10 ms. An unreadable time counts as 0, which is no progress.
    // SIGKILL cannot be caught, so the blocking wait that follows ends soon and leaves no zombie.
    if (round % 100 == 0 && watch.stalled(childCpuTime(child).value_or(std::chrono::nanoseconds(0)))) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return fmt::format("{} did no work for {} s, or did not end within {} s, and was ended", arguments.front(),
                         stallLimit.count(), 10 * stallLimit.count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  std::ifstream in(log);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the last 2000 bytes are quoted, where programs usually state their error: a log of 5000
  // bytes is shown from byte 3000.
  return fmt::format("{} failed ({}): {}", arguments.front(),
                     WIFEXITED(status) ? fmt::format("exit {}", WEXITSTATUS(status)) : std::string("killed"),
                     output.substr(output.size() > 2000 ? output.size() - 2000 : 0));
}

}  // namespace

// Walks PATH entry by entry: "/usr/bin:/bin" gives "/usr/bin", then "/bin", and then nothing is
// left. Only bare program names are accepted, and empty entries are skipped.
bool programAvailable(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || program.empty() || program.find('/') != std::string_view::npos) return false;
  std::string_view folders(path);
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    if (folder.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(folder) / program;
    // Folders usually carry the execute bit too, so the bit alone does not make a program.
    if (::access(candidate.c_str(), X_OK) == 0 && isRegularFile(candidate)) return true;
  }
  return false;
}

std::filesystem::path programFixture(std::string_view fileName, const std::vector<std::string>& arguments,
                                     std::chrono::seconds stallLimit) {
  checkFileName(fileName);
  if (arguments.empty()) throw std::invalid_argument("A program fixture needs a program");
  std::string digestText;
  auto add = [&digestText](std::string_view field) { digestText += fmt::format("{}:{};", field.size(), field); };
  add(kMakerVersion);
  add("program");
  add(fileName);
  // The arguments are hashed before the output placeholder is replaced; the random work folder
  // would otherwise give a new digest on each call. An input file counts by its path here, not by
  // its contents.
  for (const std::string& argument : arguments) add(argument);
  const std::filesystem::path target = publishedPath(sha256Hex(digestText).substr(0, 20), fileName);
  if (isRegularFile(target)) return target;
  // Asked only after the cache, so a file published earlier can be used even where the program is
  // not installed.
  if (!programAvailable(arguments.front())) {
    throw std::runtime_error(fmt::format("Fixture {}: {} is not installed", fileName, arguments.front()));
  }
  std::lock_guard lock(generationMutex());
  MakerLock maker(target.parent_path());
  if (isRegularFile(target)) return target;
  FolderCleanup work{makeWorkFolder(target.parent_path())};
  const std::filesystem::path made = work.folder / std::string(fileName);
  std::vector<std::string> argv = arguments;
  for (std::string& argument : argv) {
    // Only an argument that equals the placeholder as a whole is replaced; one that merely
    // contains it is passed on unchanged.
    if (argument == kProgramOutput) argument = made.string();
  }
  if (std::string failure = runProgram(argv, work.folder / "output.log", stallLimit); !failure.empty()) {
    throw std::runtime_error(fmt::format("Fixture {}: {}", fileName, failure));
  }
  if (!isRegularFile(made)) {
    throw std::runtime_error(fmt::format("Fixture {}: {} ended without writing a file", fileName, arguments.front()));
  }
  publish(made, target);
  return target;
}

std::filesystem::path byteFixture(std::string_view fileName, std::string_view contents) {
  checkFileName(fileName);
  // Begins with "bytes:", while the other digests' text begins with the length-prefixed version
  // "1:1;", so the kinds cannot meet. For empty.mp4 the text is bytes:9:empty.mp4 followed by the
  // contents, which need no length because nothing comes after them.
  std::string digestText = fmt::format("bytes:{}:{}", fileName.size(), fileName);
  digestText.append(contents);
  const std::filesystem::path target = publishedPath(sha256Hex(digestText).substr(0, 20), fileName);
  if (isRegularFile(target)) {
    return target;
  }
  // No lock is taken, as writing given bytes is cheap: processes that race here each write in a
  // folder of their own, and the first link wins.
  FolderCleanup work{makeWorkFolder(target.parent_path())};
  const std::filesystem::path made = work.folder / std::string(fileName);
  writeFileAtomically(made, contents);
  publish(made, target);
  return target;
}

std::string videoTestSource(double seconds, int width, int height, int framesPerSecond, std::string_view pattern) {
  // Two seconds at 25 frames a second make 50 buffers, one frame each. A length that rounds to 0
  // still gives one frame.
  const long frames = std::max(1L, std::lround(seconds * framesPerSecond));
  return fmt::format("videotestsrc num-buffers={} pattern={} ! video/x-raw,format=I420,width={},height={},framerate={}/1",
                     frames, pattern, width, height, framesPerSecond);
}

std::string audioTestSource(double seconds, int sampleRate, int channels, std::string_view wave) {
  // 1024 samples a buffer (the source's default); round up so the audio is never shorter.
  constexpr int kSamplesPerBuffer = 1024;
  // Two seconds at 44100 Hz are 88200 samples, or 86.13 buffers; rounded up to 87 they hold 89088
  // samples, about 2.02 s.
  const long buffers = std::max(1L, static_cast<long>(std::ceil(seconds * sampleRate / kSamplesPerBuffer)));
  std::string caps = fmt::format("audio/x-raw,rate={},channels={}", sampleRate, channels);
  if (channels > 2) {
    // Without a mask GStreamer has no positions for more than two channels; take the first ones
    // of the standard order (front left/right, centre, LFE, rear left/right, ...).
    caps += fmt::format(",channel-mask=(bitmask)0x{:x}", (1ULL << channels) - 1);
  }
  return fmt::format("audiotestsrc num-buffers={} samplesperbuffer={} wave={} ! {}", buffers, kSamplesPerBuffer, wave,
                     caps);
}

// Without B-frames the pictures are stored in the order they are shown. key-int-max is the largest
// distance between keyframes, in frames, and so decides how finely a clip can be sought.
std::string h264Encoder(int keyframeInterval) {
  return fmt::format("x264enc speed-preset=ultrafast tune=zerolatency bframes=0 key-int-max={} ! h264parse",
                     keyframeInterval);
}

namespace {

std::string makeJpeg(int width, int height);

}  // namespace

std::string testJpeg(int width, int height) {
  // Made once per size and process: the named fixtures ask for it on every call.
  static std::mutex mutex;
  static std::map<std::pair<int, int>, std::string> made;
  // Held while the picture is made, so a second caller wanting the same size waits for it instead
  // of making its own. If makeJpeg throws, the map stays as it was.
  std::lock_guard lock(mutex);
  auto found = made.find({width, height});
  if (found == made.end()) {
    found = made.emplace(std::make_pair(width, height), makeJpeg(width, height)).first;
  }
  return found->second;
}

namespace {

std::string makeJpeg(int width, int height) {
  ensureGStreamer();
  ElementPtr pipeline = parsePipeline(
      fmt::format("videotestsrc num-buffers=1 pattern=smpte ! video/x-raw,format=I420,width={},height={} ! "
                  "jpegenc quality=80 ! appsink name=out",
                  width, height),
      "cover.jpg");
  ElementPtr sink = childByName(pipeline.get(), "out", "cover.jpg");
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    throw std::runtime_error("Fixture cover.jpg could not start");
  }
  // Waits up to 30 s and gives null on a timeout or when the stream ends without a picture; either
  // way the empty `bytes` leads to the exception below.
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 30 * GST_SECOND);
  std::string bytes;
  if (sample != nullptr) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      // The mapped memory is valid only until the unmap, so the bytes are copied out first.
      bytes.assign(reinterpret_cast<const char*>(map.data), map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  if (bytes.empty()) {
    throw std::runtime_error("Fixture cover.jpg: no JPEG came out");
  }
  return bytes;
}

// Two seconds of stereo sound with the common set of tags and a cover. The encoder chain must
// contain an element that writes tags, or applyTags throws. The cover's bytes are part of the
// digest, so they are needed even to find a file already in the cache.
MediaFixtureSpec taggedAudioSpec(std::string encoderChain) {
  MediaFixtureSpec spec;
  spec.pipeline = audioTestSource(2.0, 44100, 2) + " ! audioconvert ! " + std::move(encoderChain);
  spec.tags = {
      {GST_TAG_TITLE, std::string(kFixtureTitle)},
      {GST_TAG_ARTIST, std::string(kFixtureArtist)},
      {GST_TAG_ALBUM, std::string(kFixtureAlbum)},
      {GST_TAG_GENRE, std::string(kFixtureGenre)},
      {GST_TAG_TRACK_NUMBER, std::to_string(kFixtureTrackNumber)},
      // id3v2mux writes the year only from "date", flacenc only from "datetime".
      {GST_TAG_DATE, fmt::format("{}-01-01", kFixtureYear)},
      {GST_TAG_DATE_TIME, std::to_string(kFixtureYear)},
  };
  spec.coverArt = testJpeg(64, 64);
  return spec;
}

}  // namespace

std::filesystem::path h264AacMp4() {
  // Both branches link to "mux" by name, and the muxer itself stands last because mediaFixture
  // joins the filesink to the end of the description. The other clips with several streams are
  // built the same way.
  return mediaFixture("clip.mp4", videoTestSource(2.0) + " ! " + h264Encoder() + " ! mux.  " +
                                      audioTestSource(2.0) + " ! audioconvert ! avenc_aac ! aacparse ! mux.  " +
                                      "mp4mux name=mux");
}

std::filesystem::path h264SilentMp4() {
  return mediaFixture("silent.mp4", videoTestSource(2.0) + " ! " + h264Encoder() + " ! mp4mux");
}

std::filesystem::path h264Ac3SrtMkv() {
  MediaFixtureSpec spec;
  // Six channels get the mask 0x3f from audioTestSource, the 5.1 layout that AC-3 can carry.
  spec.pipeline = videoTestSource(2.0) + " ! " + h264Encoder() + " ! mux.  " + audioTestSource(2.0, 48000, 6) +
                  " ! audioconvert ! avenc_ac3 ! ac3parse ! mux.  " +
                  "filesrc name=subtitles ! subparse ! mux.  matroskamux name=mux";
  // The key must match the name of the filesrc in the pipeline. The two cues run from 0 to 1 s and
  // from 1 to 2 s, so together they cover the whole clip.
  spec.inputFiles["subtitles"] = fmt::format(
      "1\n00:00:00,000 --> 00:00:01,000\n{}\n\n2\n00:00:01,000 --> 00:00:02,000\nSecond cue\n\n",
      kFixtureSubtitleFirstCue);
  return mediaFixture("clip.mkv", spec);
}

std::filesystem::path lateSubtitleMkv() {
  MediaFixtureSpec spec;
  spec.pipeline = videoTestSource(24.0) + " ! " + h264Encoder() + " ! mux.  " + audioTestSource(24.0) +
                  " ! audioconvert ! avenc_aac ! aacparse ! mux.  " +
                  "filesrc name=subtitles ! subparse ! mux.  matroskamux name=mux";
  // The only cue runs from 20 s to 21.5 s of a 24 s film, so a player meets no subtitle text in
  // the first 20 s.
  spec.inputFiles["subtitles"] = fmt::format("1\n00:00:20,000 --> 00:00:21,500\n{}\n\n", kFixtureLateSubtitleCue);
  return mediaFixture("late-subtitle.mkv", spec);
}

// FLV carries MP3 only at 44.1 kHz and its fractions; the encoder would resample to 24 kHz at this
// bitrate unless its output caps hold it at the input's rate.
constexpr const char* kFlvMp3Encoder =
    "lamemp3enc target=bitrate bitrate=64 ! audio/mpeg,rate=44100 ! mpegaudioparse";

std::filesystem::path sorensonMp3Flv() {
  // The rate is passed explicitly so that the source agrees with the 44100 Hz the encoder's output
  // caps demand.
  return mediaFixture("sorenson.flv", videoTestSource(2.0) + " ! avenc_flv ! mux.  " + audioTestSource(2.0, 44100) +
                                          " ! audioconvert ! " + kFlvMp3Encoder + " ! mux.  flvmux name=mux");
}

std::filesystem::path h264Mp3Flv() {
  return mediaFixture("h264.flv", videoTestSource(2.0) + " ! " + h264Encoder() + " ! mux.  " +
                                      audioTestSource(2.0, 44100) + " ! audioconvert ! " + kFlvMp3Encoder +
                                      " ! mux.  flvmux name=mux");
}

std::filesystem::path h264AacMp4Long() {
  return mediaFixture("long.mp4", videoTestSource(20.0) + " ! " + h264Encoder() + " ! mux.  " +
                                      audioTestSource(20.0) + " ! audioconvert ! avenc_aac ! aacparse ! mux.  " +
                                      "mp4mux name=mux");
}

// Published fixtures are shared by tests and processes, so a test that changes a file works on a
// copy. An earlier copy of the same name in the folder is overwritten, and the owner's right to
// write is set whatever mode the copy took over.
std::filesystem::path privateCopy(const std::filesystem::path& fixture, const std::filesystem::path& folder) {
  std::filesystem::path copy = folder / fixture.filename();
  std::filesystem::copy_file(fixture, copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return copy;
}

std::filesystem::path taggedMp3() {
  return mediaFixture("song.mp3", taggedAudioSpec("lamemp3enc target=bitrate bitrate=64 ! id3v2mux"));
}

// flacenc writes the tags itself, so unlike the MP3 this needs no tagging element after the
// encoder.
std::filesystem::path taggedFlac() { return mediaFixture("song.flac", taggedAudioSpec("flacenc")); }

std::filesystem::path emptyMp4() { return byteFixture("empty.mp4", ""); }

std::filesystem::path textFileNamedMp4() {
  // Plain text under a film's extension, for code that must judge a file by its contents rather
  // than its name.
  return byteFixture("notes.mp4", "These are notes, not a film.\nSecond line.\n");
}

}  // namespace marquelle::testing
