// Shared fixtures for the engine's tests: private temporary folders and small file helpers.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

// A private temporary folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string read_file(const std::string& path);
// Whether an entry stands at the path (a link itself, never followed).
bool entry_exists(const std::string& path);
// Whether the text ends with `end`.
bool text_ends_with(const std::string& text, const std::string& end);
void write_file(const std::string& path, const std::string& text, int mode = 0644);
// The text of the golden file tests/golden/<name>, which a test compares its output with. With
// ENGINE_UPDATE_GOLDEN=1 in the environment the file is first rewritten with `actual`.
std::string golden_text(const std::string& name, const std::string& actual);
// Runs a shell command and returns its exit status (the wait status shifted right by eight bits).
int run_shell(const std::string& command);
// Path of the built engine program (ENGINE_EXE): in a sanitized build the sanitized one, for the
// tests that run it for its memory safety.
std::string engine_exe();
// The engine program of whole runs (ENGINE_PLAIN_EXE): in a sanitized build the one built without
// sanitizers, else the same as engine_exe(). The end-to-end tests run this one.
std::string plain_engine_exe();
// Packs the package store `store` from the manifest file `manifest` with the tree's own packer
// (cabpack, output discarded); the packer's exit status.
int cabpack(const std::string& manifest, const std::string& store);
// Runs `check` as it would run for an ordinary user: in a child that drops to "nobody" when the
// tests run as root (root passes every permission check). The child's exit code is the result
// (98 when the child did not end normally, 99 when it could not drop its rights).
int as_ordinary_user(const std::function<int()>& check);
// Drops the calling process to that ordinary user ("nobody") when it runs as root; nothing to do
// otherwise. False when the rights cannot be dropped.
bool drop_to_ordinary_user();

// Gives the entry `path` the access ACL entries `entries` (setfacl's "-m" form, "u:4242:rwx"); false
// where the file system (or the machine, without setfacl) keeps no ACLs, so that a test can leave
// its ACL cases out.
bool set_acl(const std::string& path, const std::string& entries);

// Sets a variable of the process environment for the life of the object; the old value (or its
// absence) comes back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::string m_saved;
    bool m_had = false;
};

// Points a standard descriptor of the test process at a file (created or truncated, 0600) for
// the life of the object.
class RedirectFd {
public:
    RedirectFd(int fd, const std::string& file);
    ~RedirectFd();
    RedirectFd(const RedirectFd&) = delete;
    RedirectFd& operator=(const RedirectFd&) = delete;

private:
    int m_fd;
    int m_saved;
};

} // namespace testsupport
