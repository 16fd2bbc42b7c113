/*
 * Reports the engine's position and properties to a debugging tool on the loopback address and
 * takes changed properties back from it. dump_debug_info first reads from the kernel's socket
 * tables who owns the listeners on the port, compares these users with the ones it accepts, and
 * only then connects and sends. What comes back decides whether the session stays as it is or is
 * overwritten from the tool's dump. The helpers keep nothing between calls, so the session's
 * properties are the only state that is changed.
 */
#include "debugwizard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "env.h"
#include "fileops.h"
#include "log.h"
#include "session.h"
#include "strutil.h"

namespace {

// Largest single read. The receive buffer is one byte longer, so even a full chunk can be ended
// with a zero byte.
constexpr size_t kChunk = 65535;

bool listens_on_loopback(const std::string& local, bool v6)
{
    // Local addresses that accept a connection to 127.0.0.1: 127.0.0.1 itself or any address,
    // and on IPv6 the unspecified address or the v4-mapped loopback.
    if (!v6)
        return local == "0100007F" || local == "00000000";
    return local == "00000000000000000000000000000000" || local == "0000000000000000FFFF00000100007F";
}

// Adds one entry per matching row, so a user can appear more than once. A table that cannot be
// opened adds nothing.
void collect_owners(const char* table, bool v6, int port, std::vector<uid_t>& owners)
{
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retr;
        unsigned long uid = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid))
            continue;
        if (state != "0A") // LISTEN
            continue;
        auto colon = local.find(':');
        if (colon == std::string::npos)
            continue;
        // The port is hexadecimal: "1F90" after the colon is 8080.
        unsigned long local_port = strtoul(local.c_str() + colon + 1, nullptr, 16);
        if (static_cast<int>(local_port) != port || !listens_on_loopback(local.substr(0, colon), v6))
            continue;
        owners.push_back(static_cast<uid_t>(uid));
    }
}

// Users whose listener may receive the properties: the engine's own user and, in an elevated
// re-run, the calling user whose engine made the temporary folder.
std::set<uid_t> trusted_users(session_t* session)
{
    std::set<uid_t> users{getuid()};
    if (env_get_string(session, "RUN_MODE") == "elevated") {
        std::string temp = env_get_string(session, "TEMP_FOLDER");
        struct stat st {};
        // lstat does not follow a symbolic link, so a link in place of the folder fails the
        // directory test and adds no user.
        if (!temp.empty() && lstat(temp.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            users.insert(st.st_uid);
    }
    return users;
}

// Sends every byte (a stream socket may take a large message in parts); false on an error.
bool send_all(int fd, const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it
        // SIGPIPE could end the engine.
        const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int32_t read_le32(const unsigned char* bytes)
{
    uint32_t v = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                 (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    return static_cast<int32_t>(v);
}

// Lowest byte first, whatever the host's byte order: 258 becomes 2, 1, 0, 0.
void write_le32(unsigned char* bytes, int32_t value)
{
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>(v >> (8 * i));
}

} // namespace

std::vector<uid_t> debugwizard_listener_owners(int port)
{
    std::vector<uid_t> owners;
    collect_owners("/proc/net/tcp", false, port, owners);
    collect_owners("/proc/net/tcp6", true, port, owners);
    return owners;
}

// Returns 0 once the message is sent, even when no status or only part of a dump comes back; -1
// when the property is not set, a listener is refused, or connecting or sending fails.
int dump_debug_info(session_t* session, const std::string& sequence, const std::string& step,
                    const std::string& anchor, const std::string& action)
{
    print_log("dump_debug_info: %s, %s, %s, %s\n", sequence.c_str(), step.c_str(), anchor.c_str(),
              action.c_str());
    if (!session) {
        log_null_arg(LogLevel::ordinary, "dump_debug_info: session is null");
        return -1;
    }
    if (!env_exists(session, "__debug_wizard__"))
        return -1;
    // Cut to 16 bits before the look-up, so that the port checked in the tables is the very port
    // connected to.
    int port = static_cast<int>(static_cast<uint16_t>(strtoint(env_get_string(session, "__debug_wizard__"))));

    usleep(10000);

    // Never hand the properties to a listener of another user.
    std::vector<uid_t> owners = debugwizard_listener_owners(port);
    std::set<uid_t> trusted = trusted_users(session);
    // One foreign owner is enough to refuse, because it is not known which of several listeners
    // would get the connection. An empty list passes this loop and is stopped before connect
    // below.
    for (uid_t owner : owners) {
        if (!trusted.count(owner)) {
            error("dump_debug_info: listener on port %d belongs to user %u, not sending", port,
                  static_cast<unsigned>(owner));
            return -1;
        }
    }

    unique_fd sock(socket(AF_INET, SOCK_STREAM, 0)); // closed on every way out
    if (sock.get() < 0) {
        print_log("dump_debug_info: socket error");
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (owners.empty() || connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        print_log("dump_debug_info: connection error %d", port);
        return -1;
    }

    if (sequence.empty() && step.empty() && anchor.empty() && action.empty()) {
        unsigned char zero[4] = {0, 0, 0, 0};
        if (send_all(sock.get(), zero, sizeof zero))
            print_log("dump_debug_info: debugging finished correctly");
        if (env_exists(session, "silent"))
            (void)getchar();
        return 0;
    }

    std::string text = "sequence:" + sequence + "\nstep:" + step + "\nanchor:" + anchor + "\naction:" + action +
                       "\n\n" + env_dump(session, 1);
    unsigned char header[4];
    write_le32(header, static_cast<int32_t>(text.size()));
    if (!send_all(sock.get(), header, sizeof header) || !send_all(sock.get(), text.data(), text.size())) {
        print_log("send error");
        return -1;
    }
    print_log("dump_debug_info: env size: %d, sent: %d", static_cast<int>(text.size()), static_cast<int>(text.size()));

    // The first four bytes of the reply are read only to get past them; the status text is taken
    // from the next read.
    std::string buffer(kChunk + 1, '\0');
    (void)recv(sock.get(), buffer.data(), 4, 0);
    print_log("dump_debug_info: received 4 bytes");
    // At most kChunk of the kChunk + 1 bytes are filled below, so the cleared buffer ends the
    // status text.
    std::fill(buffer.begin(), buffer.end(), '\0');
    ssize_t got = recv(sock.get(), buffer.data(), kChunk, 0);
    std::string status = got > 0 ? std::string(buffer.c_str()) : std::string();
    print_log("dump_debug_info: received status message: %s", status.c_str());
    // Any other status, also the empty one after a closed connection, lets the action run with the
    // properties unchanged.
    if (status != "wait")
        return 0;

    unsigned char length_bytes[4] = {0, 0, 0, 0};
    int32_t length = 0;
    // MSG_WAITALL asks for the four bytes together. On a short read the length stays 0 and the
    // loop below is skipped.
    if (recv(sock.get(), length_bytes, 4, MSG_WAITALL) == 4)
        length = read_le32(length_bytes);
    print_log("dump_debug_info: received env message length: %d", length);

    std::string dump;
    // Read until the announced length arrived or the peer closed.
    long long received = 0;
    while (length > 0 && received < length) {
        ssize_t n = recv(sock.get(), buffer.data(), kChunk, 0);
        if (n <= 0)
            break;
        // Ends this chunk, so that bytes of a longer one before it are not appended again.
        buffer[static_cast<size_t>(n)] = '\0';
        dump.append(buffer.c_str());
        received += n;
    }

    // env_restore gets the dump through this property, which is needed for that call only and is
    // removed after it.
    env_set_string(session, "KEST_ENV_DUMP", dump);
    env_restore(session);
    env_remove(session, "KEST_ENV_DUMP", false);
    return 0;
}
