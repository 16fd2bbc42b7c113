// sigverify: OpenPGP signature checks over GPGME against a given key file (see sigverify.h).
#include "sigverify.h"

#include <fcntl.h>
#include <gpgme.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fileops.h"
#include "log.h"
#include "pgpframe.h"
#include "trust.h"

namespace {

using result_t = std::pair<int, std::string>;

struct CtxDeleter {
    void operator()(gpgme_ctx_t ctx) const { gpgme_release(ctx); }
};
using ctx_ptr = std::unique_ptr<std::remove_pointer_t<gpgme_ctx_t>, CtxDeleter>;

result_t failure(gpgme_error_t err, const std::string& what)
{
    int code = static_cast<int>(gpgme_err_code(err));
    return {code != 0 ? code : GPG_ERR_GENERAL, what + ": " + gpgme_strerror(err)};
}

result_t system_failure(int err, const std::string& what)
{
    return failure(gpgme_err_make(GPG_ERR_SOURCE_USER_1, gpgme_err_code_from_errno(err)), what);
}

// A GnuPG home of its own for one check, removed with everything in it when the object goes.
class PrivateHome {
public:
    PrivateHome()
    {
        // In a root run only in a folder no other user can steer (held_folder_system_temp).
        std::string why;
        const std::string base = tempfolder_system_dir("verify", why);
        if (base.empty()) {
            m_errno = EPERM;
            return;
        }
        std::vector<char> name(base.begin(), base.end());
        const std::string suffix = "/morva-verify.XXXXXX";
        name.insert(name.end(), suffix.begin(), suffix.end());
        name.push_back('\0');
        if (mkdtemp(name.data()))
            m_path = name.data();
        else
            m_errno = errno;
    }
    ~PrivateHome()
    {
        if (!m_path.empty())
            remove_dir(m_path);
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    const std::string& path() const { return m_path; }
    int error_number() const { return m_errno; }

private:
    std::string m_path;
    int m_errno = 0;
};

// A data object over an open file, read (or written) as a stream; both released when it goes.
class FileData {
public:
    FileData() = default;
    ~FileData()
    {
        if (m_data)
            gpgme_data_release(m_data);
        if (m_fd >= 0)
            close(m_fd);
    }
    FileData(const FileData&) = delete;
    FileData& operator=(const FileData&) = delete;

    gpgme_error_t open_file(const char* file, int flags)
    {
        int fd = open(file, flags | O_CLOEXEC);
        if (fd < 0)
            return gpgme_err_make(GPG_ERR_SOURCE_USER_1, gpgme_err_code_from_errno(errno));
        return adopt(fd);
    }
    // Takes over an open descriptor, read from its offset on.
    gpgme_error_t adopt(int fd)
    {
        m_fd = fd;
        return gpgme_data_new_from_fd(&m_data, m_fd);
    }
    gpgme_data_t get() const { return m_data; }

private:
    int m_fd = -1;
    gpgme_data_t m_data = nullptr;
};

// A context whose keyring holds exactly the keys of the file `keys`; null with the failure.
ctx_ptr trusted_context(const PrivateHome& home, const char* keys, result_t& failed)
{
    static const bool started = gpgme_check_version(nullptr) != nullptr;
    if (!started) {
        failed = {GPG_ERR_NOT_INITIALIZED, "the signature library failed to start"};
        return nullptr;
    }
    gpgme_error_t err = gpgme_engine_check_version(GPGME_PROTOCOL_OpenPGP);
    if (err) {
        failed = failure(err, "no usable OpenPGP engine");
        return nullptr;
    }
    if (home.path().empty()) {
        failed = system_failure(home.error_number(), "cannot make a private key directory");
        return nullptr;
    }
    // Never start an agent: importing public keys and checking signatures need none.
    if (write_file(home.path() + "/gpg.conf", "no-autostart\n", 0) != 0) {
        failed = {GPG_ERR_GENERAL, "cannot write the private key directory's settings"};
        return nullptr;
    }
    gpgme_ctx_t raw = nullptr;
    err = gpgme_new(&raw);
    if (err) {
        failed = failure(err, "cannot start a check");
        return nullptr;
    }
    ctx_ptr ctx(raw);
    gpgme_set_protocol(ctx.get(), GPGME_PROTOCOL_OpenPGP);
    err = gpgme_ctx_set_engine_info(ctx.get(), GPGME_PROTOCOL_OpenPGP, nullptr, home.path().c_str());
    if (err) {
        failed = failure(err, "cannot use the private key directory");
        return nullptr;
    }

    FileData key_data;
    err = key_data.open_file(keys, O_RDONLY);
    if (err) {
        failed = failure(err, std::string("cannot read the keys ") + keys);
        return nullptr;
    }
    err = gpgme_op_import(ctx.get(), key_data.get());
    if (err) {
        failed = failure(err, std::string("cannot import the keys ") + keys);
        return nullptr;
    }
    gpgme_import_result_t imported = gpgme_op_import_result(ctx.get());
    if (!imported || imported->imported + imported->unchanged == 0) {
        failed = {GPG_ERR_NO_PUBKEY, std::string("no public key in ") + keys};
        return nullptr;
    }
    return ctx;
}

// The outcome of a finished check.
result_t judge(gpgme_ctx_t ctx, gpgme_error_t err)
{
    if (err)
        return failure(err, "check failed");
    gpgme_verify_result_t result = gpgme_op_verify_result(ctx);
    if (!result || !result->signatures)
        return {GPG_ERR_NO_DATA, "no signature found"};
    std::string signers;
    for (gpgme_signature_t sig = result->signatures; sig; sig = sig->next) {
        std::string by = sig->fpr ? sig->fpr : "an unknown key";
        gpgme_err_code_t code = gpgme_err_code(sig->status);
        if (code == GPG_ERR_NO_ERROR) {
            if (sig->summary & GPGME_SIGSUM_KEY_REVOKED)
                code = GPG_ERR_CERT_REVOKED;
            else if (sig->summary & GPGME_SIGSUM_KEY_EXPIRED)
                code = GPG_ERR_KEY_EXPIRED;
            else if (sig->summary & GPGME_SIGSUM_SIG_EXPIRED)
                code = GPG_ERR_SIG_EXPIRED;
            else if (sig->summary & GPGME_SIGSUM_RED)
                code = GPG_ERR_BAD_SIGNATURE;
        }
        if (code != GPG_ERR_NO_ERROR)
            return {static_cast<int>(code), "signature by " + by + ": " + gpgme_strerror(gpgme_error(code))};
        signers += (signers.empty() ? "" : ", ") + by;
    }
    return {0, "good signature by " + signers};
}

// Opens a file that carries its own signature for the check. GnuPG checks the signed message it
// finds and passes over text or data around it, so the file must be that one message and nothing
// else (pgpframe.h); `refused` tells why not. The descriptor checked is the one checked by GnuPG.
gpgme_error_t open_one_message(const char* file, FileData& data, result_t& refused)
{
    unique_fd fd(open(file, O_RDONLY | O_CLOEXEC));
    if (!fd.ok())
        return gpgme_err_make(GPG_ERR_SOURCE_USER_1, gpgme_err_code_from_errno(errno));
    std::string why;
    if (!pgpframe_one_signed_message(fd.get(), why)) {
        refused = {GPG_ERR_BAD_DATA, std::string(file) + " is not exactly one signed message: " + why};
        return gpgme_error(GPG_ERR_BAD_DATA);
    }
    if (lseek(fd.get(), 0, SEEK_SET) != 0)
        return gpgme_err_make(GPG_ERR_SOURCE_USER_1, gpgme_err_code_from_errno(errno));
    return data.adopt(fd.release());
}

result_t check(const char* file, const char* signature, const char* keys)
{
    if (!file || !*file || !keys || !*keys || (signature && !*signature))
        return {GPG_ERR_INV_VALUE, "missing argument"};
    PrivateHome home;
    result_t failed;
    ctx_ptr ctx = trusted_context(home, keys, failed);
    if (!ctx)
        return failed;

    FileData file_data, sig_data, plain;
    gpgme_error_t err = signature ? file_data.open_file(file, O_RDONLY) : open_one_message(file, file_data, failed);
    if (!failed.second.empty())
        return failed;
    if (err)
        return failure(err, std::string("cannot read ") + file);
    if (signature) {
        err = sig_data.open_file(signature, O_RDONLY);
        if (err)
            return failure(err, std::string("cannot read ") + signature);
        err = gpgme_op_verify(ctx.get(), sig_data.get(), file_data.get(), nullptr);
    } else {
        // The signed text goes nowhere: only the outcome counts.
        err = plain.open_file("/dev/null", O_WRONLY);
        if (err)
            return failure(err, "cannot open /dev/null");
        err = gpgme_op_verify(ctx.get(), file_data.get(), nullptr, plain.get());
    }
    return judge(ctx.get(), err);
}

} // namespace

std::pair<int, std::string> verify(const char* file, const char* keys)
{
    return check(file, nullptr, keys);
}

std::pair<int, std::string> verify_detached(const char* file, const char* signature, const char* keys)
{
    if (!signature || !*signature)
        return {GPG_ERR_INV_VALUE, "missing argument"};
    return check(file, signature, keys);
}
