#include "tools/walk/walk.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <sched.h>

#include "core/base/case.hpp"
#include "core/base/utf8.hpp"
#include "core/fs/descriptor_table.hpp"
#include "tools/ignore/gitignore.hpp"

namespace host::tools {
namespace {

// Entries listed ahead of the replay before the listers pause.
constexpr std::size_t kEntriesAhead = 32768;

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string last_component(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The ignore files of one folder, linked to those of its parent.
struct DirRules {
  std::shared_ptr<const DirRules> parent;
  std::string dir;
  bool repo_root = false;  // holds a .git or .jj entry
  bool in_repo = false;    // at or below a repository root
  std::optional<IgnoreRules> dot_ignore;
  std::optional<IgnoreRules> git_ignore;
  std::optional<IgnoreRules> git_exclude;
};


// The file named by core.excludesFile in the user's Git configuration, else git/ignore in
// the XDG configuration folder.
std::optional<std::string> global_excludes_file(fs::Filesystem& fs) {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string config_home = xdg && *xdg ? xdg : (home ? std::string(home) + "/.config" : "");
  auto expand = [&](std::string value) {
    if (value.starts_with("~/") && home) value = std::string(home) + value.substr(1);
    return value;
  };
  std::optional<std::string> configured;
  std::vector<std::string> configs;
  if (!config_home.empty()) configs.push_back(config_home + "/git/config");
  if (home) configs.push_back(std::string(home) + "/.gitconfig");
  for (const auto& file : configs) {
    auto text = fs.read_file(file);
    if (!text) continue;
    std::string section;
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      std::string_view line = base::trim(std::string_view(*text).substr(start, end - start));
      start = end + 1;
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line[0] == '[') {
        section = base::ascii_lower(line.substr(1, line.find(']') - 1));
        continue;
      }
      auto eq = line.find('=');
      if (section != "core" || eq == std::string_view::npos) continue;
      if (base::ascii_lower(base::trim(line.substr(0, eq))) != "excludesfile") continue;
      std::string value(base::trim(line.substr(eq + 1)));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      configured = expand(value);
    }
  }
  if (configured) return configured;
  if (!config_home.empty()) return config_home + "/git/ignore";
  return std::nullopt;
}

class Walker {
 public:
  Walker(fs::Filesystem& fs, const WalkBuilder& builder)
      : fs_(fs),
        builder_(builder),
        anchor_root_(builder.anchor ? std::make_unique<fs::OpenRoot>(fs, *builder.anchor) : nullptr) {
    for (const auto& file : builder.ignore_files) {
      if (auto rules = load_rules(file, fs::parent_of(file))) added_.push_back(std::move(*rules));
    }
  }

  void run(const std::function<bool(const WalkEntry&)>& visit) {
    auto root_rules = ancestors(builder_.root);
    if (root_rules && root_rules->in_repo) ensure_global();
    auto root = std::make_shared<Folder>(builder_.root, root_rules ? root_rules->parent : nullptr);
    // The root's own ignore files count whatever the parent setting is.
    expand(*root);
    if (!root->listed_ok) return;
    std::vector<std::jthread> listers;
    if (!root->folders.empty()) {
      {
        std::lock_guard lock(mu_);
        push_folders(*root);
        ahead_ -= root->kept.size();  // the replay is about to take them
      }
      const std::size_t threads = builder_.threads > 0 ? builder_.threads : walk_threads();
      listers_ = threads - 1;
      for (std::size_t t = 1; t < threads; ++t) {
        listers.emplace_back([this] {
          // Folders are opened and closed by the thousand on every lister at once.
          fs::own_descriptor_table({anchor_root_ ? anchor_root_->descriptor() : -1});
          list_ahead();
        });
      }
    }
    replay(*root, visit);
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    work_.notify_all();
  }

 private:
  // One folder of the walk: listed once, its entries filtered, its subfolders waiting.
  struct Folder {
    Folder(std::string d, std::shared_ptr<const DirRules> parent) : dir(std::move(d)), parent_rules(std::move(parent)) {}
    std::string dir;
    std::shared_ptr<const DirRules> parent_rules;
    bool claimed = false;   // a thread lists it or has listed it (under mu_)
    bool expanded = false;  // its listing is there to read (under mu_ once claimed by a lister)
    bool listed_ok = false;
    std::shared_ptr<const DirRules> rules;
    std::vector<WalkEntry> kept;                   // in listing order
    std::vector<std::shared_ptr<Folder>> folders;  // one per kept folder, in the same order
  };

  // Lists the folder and decides every entry; fills nothing else in.
  void expand(Folder& folder) {
    const bool types_only = builder_.types_only && builder_.types_only();
    auto listed = list(folder.dir, types_only);
    if (!listed) return;
    folder.listed_ok = true;
    folder.rules = folder_rules(folder.dir, folder.parent_rules, *listed, true);
    if (folder.rules->in_repo) ensure_global();
    const std::string parent_name = last_component(folder.dir);
    const std::vector<Say> say = sayers(*folder.rules);
    for (const fs::DirEntry& de : *listed) {
      WalkEntry entry;
      entry.path = join(folder.dir, de.name);
      entry.name = de.name;
      entry.parent_name = parent_name;
      entry.is_dir = de.is_dir && !de.is_symlink;
      entry.is_symlink = de.is_symlink;
      entry.is_file = de.is_file && !de.is_symlink;
      entry.mtime_ms = de.mtime_ms;
      entry.timed = !types_only;
      entry.links = de.links;
      if (builder_.filter && !builder_.filter(entry)) continue;
      if (!say.empty() && ignored(say, entry.path, entry.is_dir)) continue;
      if (entry.is_dir) folder.folders.push_back(std::make_shared<Folder>(entry.path, folder.rules));
      folder.kept.push_back(std::move(entry));
    }
  }

  // Under mu_: the folder's subfolders wait, its first one on top, so the listers go on in
  // about the order the replay meets folders.
  void push_folders(Folder& folder) {
    for (auto it = folder.folders.rbegin(); it != folder.folders.rend(); ++it) todo_.push_back(*it);
    ahead_ += folder.kept.size();
    // One lister woken per folder that waits: waking them all for each folder listed kept a
    // dozen threads fighting over the lock while a few did the work.
    for (std::size_t n = 0; n < folder.folders.size() && n < listers_; ++n) work_.notify_one();
  }

  // The other threads list folders ahead of the replay, most recently found first, until the
  // walk ends; they pause while enough entries wait for it, so a walk that stops early (a
  // capped one) leaves the rest of a large tree unlisted.
  void list_ahead() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return done_ || (!todo_.empty() && ahead_ < kEntriesAhead); });
      if (done_) return;
      std::shared_ptr<Folder> folder = std::move(todo_.back());
      todo_.pop_back();
      list_if_unclaimed(*folder, lock);
    }
  }

  // Lists a folder no other thread has taken, with mu_ released while it lists, and hands
  // its subfolders to the listers.
  void list_if_unclaimed(Folder& folder, std::unique_lock<std::mutex>& lock) {
    if (folder.claimed) return;
    folder.claimed = true;
    lock.unlock();
    expand(folder);
    lock.lock();
    folder.expanded = true;
    push_folders(folder);
    listed_.notify_one();  // only the replay waits on it
  }

  // The entries depth first, each folder's in listing order, as a walk on one thread meets
  // them; a folder no lister has taken yet is listed here. Each folder's entries go once it
  // has been replayed. Returns false once `visit` has stopped the walk.
  bool replay(Folder& folder, const std::function<bool(const WalkEntry&)>& visit) {
    std::size_t next_folder = 0;
    for (const WalkEntry& entry : folder.kept) {
      if (!visit(entry)) return false;
      if (!entry.is_dir) continue;
      std::shared_ptr<Folder> sub = std::move(folder.folders[next_folder++]);
      {
        std::unique_lock lock(mu_);
        list_if_unclaimed(*sub, lock);
        listed_.wait(lock, [&] { return sub->expanded; });
        const bool paused = ahead_ >= kEntriesAhead;
        ahead_ -= sub->kept.size();
        // Listers that paused for the replay go on once it has caught up.
        if (paused && ahead_ < kEntriesAhead) work_.notify_all();
      }
      if (sub->listed_ok && !replay(*sub, visit)) return false;
      sub->kept = {};  // a lister may still hold the folder
      sub->folders = {};
    }
    return true;
  }

  // The chain of the root's parent folders (their ignore files only when parents count)
  // and the root's own repository flags.
  std::shared_ptr<const DirRules> ancestors(const std::string& root) {
    std::vector<std::string> dirs;
    for (std::string d = root;;) {
      dirs.push_back(d);
      std::string parent = fs::parent_of(d);
      if (parent == d || parent.empty() || parent == ".") break;
      d = parent;
    }
    std::shared_ptr<const DirRules> chain;
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      auto rules = std::make_shared<DirRules>();
      rules->parent = chain;
      rules->dir = *it;
      rules->repo_root = fs_.stat(join(*it, ".git"), false).exists || fs_.stat(join(*it, ".jj"), false).exists;
      rules->in_repo = rules->repo_root || (chain && chain->in_repo);
      bool is_root = std::next(it) == dirs.rend();
      if (builder_.read_parent_ignores && !is_root) load_files(*rules);
      chain = std::move(rules);
    }
    return chain;
  }

  std::shared_ptr<const DirRules> folder_rules(const std::string& dir, std::shared_ptr<const DirRules> parent,
                                               const std::vector<fs::DirEntry>& listed, bool load) {
    auto rules = std::make_shared<DirRules>();
    rules->parent = std::move(parent);
    rules->dir = dir;
    bool has_ignore = false, has_gitignore = false;
    for (const auto& e : listed) {
      if (e.name == ".git" || e.name == ".jj") rules->repo_root = true;
      if (e.name == ".ignore") has_ignore = true;
      if (e.name == ".gitignore") has_gitignore = true;
    }
    rules->in_repo = rules->repo_root || (rules->parent && rules->parent->in_repo);
    if (load) {
      if (has_ignore) rules->dot_ignore = load_rules(join(dir, ".ignore"), dir);
      if (has_gitignore && rules->in_repo) rules->git_ignore = load_rules(join(dir, ".gitignore"), dir);
      if (rules->repo_root) rules->git_exclude = load_rules(join(dir, ".git/info/exclude"), dir);
    }
    return rules;
  }

  void load_files(DirRules& rules) {
    rules.dot_ignore = load_rules(join(rules.dir, ".ignore"), rules.dir);
    if (rules.in_repo) rules.git_ignore = load_rules(join(rules.dir, ".gitignore"), rules.dir);
    if (rules.repo_root) rules.git_exclude = load_rules(join(rules.dir, ".git/info/exclude"), rules.dir);
  }

  // Read once, by whichever folder first needs it.
  void ensure_global() {
    std::call_once(global_once_, [this] {
      if (auto file = global_excludes_file(fs_)) global_ = load_rules(*file, "");
    });
  }

  // The rule files that have a say on a folder's entries, gathered once per folder in the
  // order they decide: .ignore beats .gitignore, which beats info/exclude, the global
  // excludes and the added files; within each, the deepest folder that has a say decides.
  // The global excludes are matched relative to the repository's root (`base`).
  struct Say {
    const IgnoreRules* rules;
    const std::string* base = nullptr;
  };

  std::vector<Say> sayers(const DirRules& folder) const {
    std::vector<Say> out;
    for (const DirRules* d = &folder; d; d = d->parent.get()) {
      if (d->dot_ignore) out.push_back({&*d->dot_ignore});
    }
    if (folder.in_repo) {
      const DirRules* repo = nullptr;
      for (const DirRules* d = &folder; d; d = d->parent.get()) {
        if (d->git_ignore) out.push_back({&*d->git_ignore});
        if (d->repo_root) {
          repo = d;
          break;
        }
      }
      if (repo && repo->git_exclude) out.push_back({&*repo->git_exclude});
      if (repo && global_) out.push_back({&*global_, &repo->dir});
    }
    for (const auto& rules : added_) out.push_back({&rules});
    return out;
  }

  static bool ignored(const std::vector<Say>& sayers, const std::string& path, bool is_dir) {
    for (const Say& say : sayers) {
      const IgnoreMatch m = say.base ? say.rules->matched_relative(relative_to(path, *say.base), is_dir)
                                     : say.rules->matched(path, is_dir);
      if (m != IgnoreMatch::none) return m == IgnoreMatch::ignore;
    }
    return false;
  }

  Result<std::vector<fs::DirEntry>> list(const std::string& dir, bool types_only) {
    if (builder_.anchor)
      if (auto at = fs::beneath(*builder_.anchor, dir))
        return types_only ? anchor_root_->list_types(*at) : anchor_root_->list_dir(*at);
    return fs_.list_dir(dir);
  }

  // An ignore file that is a regular file; below the anchor it is read beneath it.
  std::optional<IgnoreRules> load_rules(const std::string& file, std::string base_dir) {
    std::optional<fs::Beneath> at;
    if (builder_.anchor) at = fs::beneath(*builder_.anchor, file);
    if (!at) return IgnoreRules::load(fs_, file, std::move(base_dir));
    auto opened = anchor_root_->open_read(*at);
    if (!opened) return std::nullopt;
    auto info = (*opened)->info();
    if (!info || !info->is_file) return std::nullopt;
    std::string text;
    char buf[16384];
    for (;;) {
      auto n = (*opened)->read(buf, sizeof buf);
      if (!n) return std::nullopt;
      if (*n == 0) break;
      text.append(buf, *n);
    }
    return IgnoreRules::parse(text, std::move(base_dir));
  }

  fs::Filesystem& fs_;
  const WalkBuilder& builder_;
  // The anchor held open for the whole walk; every folder below it is listed from it.
  std::unique_ptr<fs::OpenRoot> anchor_root_;
  std::vector<IgnoreRules> added_;
  std::optional<IgnoreRules> global_;
  std::once_flag global_once_;
  // The listers' shared state.
  std::mutex mu_;
  std::condition_variable work_;    // the listers: a folder waits, the replay caught up, or the walk ended
  std::condition_variable listed_;  // the replay: a folder was listed
  std::size_t listers_ = 0;
  std::vector<std::shared_ptr<Folder>> todo_;
  std::size_t ahead_ = 0;  // entries listed and not yet replayed
  bool done_ = false;
};

}  // namespace

std::size_t walk_threads() {
  static const std::size_t threads = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    const std::size_t cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                                           : std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores, 1, 12);
  }();
  return threads;
}

void walk(fs::Filesystem& fs, const WalkBuilder& builder, const std::function<bool(const WalkEntry&)>& visit) {
  Walker(fs, builder).run(visit);
}

}  // namespace host::tools
