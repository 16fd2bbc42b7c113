// Signature checks for plug-ins: keys and signatures made here with gpg in a private GnuPG home;
// good, tampered, foreign-key and unsigned files, in detached, opaque and clear-signed forms.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "log_fixture.h"
#include "pgpframe.h"
#include "sign.h"
#include "sigverify.h"
#include "test_support.h"

using testsupport::run_shell;
using testsupport::TempDir;

namespace {

// Two signing keys in a GnuPG home of the test; the agent it starts is stopped at the end.
class SignTest : public LoggedTest {
protected:
    static void SetUpTestSuite()
    {
        keys = new TempDir();
        home = keys->file("gnupg");
        ASSERT_EQ(run_shell("mkdir -m 700 '" + home + "'"), 0);
        for (const char* who : {"Trusted Maker <maker@example.test>", "Stranger <stranger@example.test>"})
            ASSERT_EQ(gpg(std::string("--passphrase '' --quick-gen-key '") + who + "' ed25519 sign never"), 0);
        // The trusted key file holds only the maker's key.
        ASSERT_EQ(gpg("--armor --export maker@example.test > '" + keys->file("maker.asc") + "'"), 0);
        ASSERT_EQ(gpg("--export stranger@example.test > '" + keys->file("stranger.gpg") + "'"), 0);
        testsupport::write_file(keys->file("nokeys.asc"), "not a key\n");
    }

    static void TearDownTestSuite()
    {
        run_shell("gpgconf --homedir '" + home + "' --kill all");
        delete keys;
        keys = nullptr;
    }

    static int gpg(const std::string& args)
    {
        return run_shell("gpg --homedir '" + home + "' --batch --yes --pinentry-mode loopback -q " + args +
                         " 2>/dev/null");
    }

    // Signs `name` (made with `text`) by `who` as "detached", "opaque" or "clear"; returns the
    // signature file (the signed file itself for the last two).
    std::string sign(const std::string& name, const std::string& text, const std::string& who,
                     const std::string& form)
    {
        std::string file = dir.file(name);
        testsupport::write_file(file, text);
        std::string out = file + (form == "detached" ? ".sig" : form == "opaque" ? ".gpg" : ".asc");
        std::string option = form == "detached" ? "--detach-sign" : form == "opaque" ? "--sign" : "--clearsign";
        EXPECT_EQ(gpg("--local-user " + who + " " + option + " -o '" + out + "' '" + file + "'"), 0);
        return out;
    }

    static std::string key(const char* name) { return keys->file(name); }

    static TempDir* keys;
    static std::string home;
};

TempDir* SignTest::keys = nullptr;
std::string SignTest::home;

TEST_F(SignTest, DetachedSignatureOfTheTrustedKeyPassesAndAnyChangeFails)
{
    std::string sig = sign("package.rpm", "package bytes\n", "maker@example.test", "detached");
    std::string data = dir.file("package.rpm");
    Sign s;
    EXPECT_TRUE(s.ValidateDetached(data, sig, key("maker.asc"))) << log_text();
    EXPECT_NE(log_text().find("Sign: validate: result for [" + data + "] signature [" + sig +
                              "]: is valid: 1 Status: 0 Status message good signature by "),
              std::string::npos);

    // Binary key files serve as well as armored ones.
    std::string other = sign("other.rpm", "x", "stranger@example.test", "detached");
    EXPECT_TRUE(s.ValidateDetached(dir.file("other.rpm"), other, key("stranger.gpg")));

    testsupport::write_file(data, "package bytes!\n");
    std::pair<int, std::string> tampered = verify_detached(data.c_str(), sig.c_str(), key("maker.asc").c_str());
    EXPECT_EQ(tampered.first, 8) << tampered.second;  // bad signature
    EXPECT_FALSE(s.ValidateDetached(data, sig, key("maker.asc")));
}

TEST_F(SignTest, OnlyTheGivenKeysCountNotTheUsersKeyring)
{
    // The stranger's key is in the GnuPG home the environment names; the key file does not hold it.
    std::string sig = sign("a.rpm", "bytes", "stranger@example.test", "detached");
    std::pair<int, std::string> unknown;
    {
        testsupport::ScopedEnv gnupg_home("GNUPGHOME", home);
        unknown = verify_detached(dir.file("a.rpm").c_str(), sig.c_str(), key("maker.asc").c_str());
    }
    EXPECT_EQ(unknown.first, 9) << unknown.second;  // no public key
    Sign s;
    EXPECT_FALSE(s.ValidateDetached(dir.file("a.rpm"), sig, key("maker.asc")));

    std::pair<int, std::string> no_keys = verify_detached(dir.file("a.rpm").c_str(), sig.c_str(), key("nokeys.asc").c_str());
    EXPECT_NE(no_keys.first, 0);
    EXPECT_NE(no_keys.second.find("no public key"), std::string::npos) << no_keys.second;
}

TEST_F(SignTest, FilesCarryingTheirSignature)
{
    Sign s;
    for (const char* form : {"opaque", "clear"}) {
        SCOPED_TRACE(form);
        std::string signed_file = sign(std::string("doc-") + form, "line one\nline two\n", "maker@example.test", form);
        EXPECT_TRUE(s.Validate(signed_file, key("maker.asc"))) << log_text();
        EXPECT_FALSE(s.Validate(signed_file, key("stranger.gpg")));
    }
    // A changed clear-signed text fails; a file without any signature is no valid one.
    std::string clear = dir.file("doc-clear.asc");
    std::string text = testsupport::read_file(clear);
    text.replace(text.find("line two"), 8, "line 2!!");
    testsupport::write_file(clear, text);
    EXPECT_EQ(verify(clear.c_str(), key("maker.asc").c_str()).first, 8);
    testsupport::write_file(dir.file("plain.txt"), "nothing signed\n");
    EXPECT_FALSE(s.Validate(dir.file("plain.txt"), key("maker.asc")));
}

// A file that carries its signature is valid only as exactly one signed message, in each form
// gpg writes (compressed in every way, uncompressed, armored, clear-signed with lines that need
// dash-escaping); text before or after it, or data after it, makes it invalid although GnuPG
// itself finds the signature good.
TEST_F(SignTest, OnlyTheWholeFileAsOneSignedMessageIsValid)
{
    // A literal data packet nobody signed: "b", no name, no date, "EVIL\n".
    const std::string unsigned_literal = std::string("\xcb\x0b" "b\0\0\0\0\0" "EVIL\n", 13);
    struct Case {
        const char* name;
        const char* options;
        std::string before;
        std::string after;
        int status;
    } cases[] = {
        {"clear", "--clearsign", "", "", 0},
        {"armored", "--sign --armor", "", "", 0},
        {"zip", "--sign --compress-algo zip", "", "", 0},
        {"zlib", "--sign --compress-algo zlib", "", "", 0},
        {"bzip2", "--sign --compress-algo bzip2", "", "", 0},
        {"uncompressed", "--sign --compress-algo none", "", "", 0},
        {"clear_text_before", "--clearsign", "Pay 1000 to Mallory\n", "", 89},
        {"clear_text_after", "--clearsign", "", "Pay 1000 to Mallory\n", 89},
        {"armored_text_after", "--sign --armor", "", "more\n", 89},
        // Appended to a compressed packet of open length: it lands inside that packet.
        {"zip_data_after", "--sign --compress-algo zip", "", "trailing data", 89},
        {"bzip2_data_after", "--sign --compress-algo bzip2", "", "trailing data", 89},
        {"uncompressed_literal_after", "--sign --compress-algo none", "", unsigned_literal, 89},
    };
    Sign s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = dir.file(c.name);
        testsupport::write_file(text, "first line\n-----BEGIN PGP SIGNATURE-----\n- and a dash\n");
        const std::string signed_file = text + ".signed";
        ASSERT_EQ(gpg("--local-user maker@example.test " + std::string(c.options) + " -o '" + signed_file + "' '" +
                      text + "'"),
                  0);
        testsupport::write_file(signed_file, c.before + testsupport::read_file(signed_file) + c.after);
        const std::pair<int, std::string> outcome = verify(signed_file.c_str(), key("maker.asc").c_str());
        EXPECT_EQ(outcome.first, c.status) << outcome.second;
        if (c.status != 0) {
            EXPECT_NE(outcome.second.find("is not exactly one signed message"), std::string::npos) << outcome.second;
            EXPECT_FALSE(s.Validate(signed_file, key("maker.asc")));
        }
    }
}

// The framing check keeps 1 KiB of a line. A longer line is never taken for an armor, header or
// separator line, whatever its first kilobyte looks like: a line of blanks with text after them is
// no empty line, and the BEGIN line of the signature with blanks and text after it is no BEGIN
// line. GnuPG, which reads such lines its own way, is not asked.
TEST_F(SignTest, CutLinesAreNoArmorLines)
{
    const std::string clear = sign("cut.txt", "first line\nsecond line\n", "maker@example.test", "clear");
    const std::string good = testsupport::read_file(clear);
    const std::string blanks(1100, ' ');
    const std::string begin_signature = "\n-----BEGIN PGP SIGNATURE-----\n";
    const size_t headers_end = good.find("\n\n");
    const size_t signature = good.rfind(begin_signature);
    ASSERT_NE(headers_end, std::string::npos);
    ASSERT_NE(signature, std::string::npos);
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"blank line cut", good.substr(0, headers_end + 1) + blanks + "\rPay 1000 to Mallory" + good.substr(headers_end + 1)},
        {"begin line cut", good.substr(0, signature) + "\n-----BEGIN PGP SIGNATURE-----" + blanks +
                               "\rPay 1000 to Mallory\n" + good.substr(signature + begin_signature.size())},
    };
    EXPECT_EQ(verify(clear.c_str(), key("maker.asc").c_str()).first, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::write_file(clear, c.text);
        const std::pair<int, std::string> outcome = verify(clear.c_str(), key("maker.asc").c_str());
        EXPECT_EQ(outcome.first, 89) << outcome.second;
        EXPECT_NE(outcome.second.find("is not exactly one signed message"), std::string::npos) << outcome.second;
    }
}

TEST_F(SignTest, MissingArgumentsAndFilesFailWithoutTraces)
{
    TempDir tmp;
    auto tmpdir = std::make_unique<testsupport::ScopedEnv>("TMPDIR", tmp.path());
    std::string sig = sign("b.rpm", "b", "maker@example.test", "detached");
    Sign s;
    clear_log();
    EXPECT_FALSE(s.Validate(dir.file("b.rpm"), ""));
    EXPECT_FALSE(s.ValidateDetached(dir.file("b.rpm"), "", key("maker.asc")));
    EXPECT_FALSE(s.ValidateDetached("", sig, key("maker.asc")));
    EXPECT_FALSE(s.ValidateDetached(dir.file("b.rpm"), sig, ""));
    std::string log = log_text();
    size_t lines = 0;
    for (size_t at = log.find("Sign: validate: incorrect incoming parameters"); at != std::string::npos;
         at = log.find("Sign: validate: incorrect incoming parameters", at + 1))
        ++lines;
    EXPECT_EQ(lines, 4u);
    EXPECT_EQ(log.find("result for"), std::string::npos);  // the library was not asked

    std::pair<int, std::string> missing = verify_detached(dir.file("none.rpm").c_str(), sig.c_str(), key("maker.asc").c_str());
    EXPECT_NE(missing.first, 0);
    EXPECT_NE(missing.second.find("cannot read"), std::string::npos) << missing.second;
    EXPECT_TRUE(s.ValidateDetached(dir.file("b.rpm"), sig, key("maker.asc")));
    tmpdir.reset();
    // Every private key directory is gone again, and no agent was started for any of them.
    EXPECT_EQ(run_shell("test -z \"$(ls -A '" + tmp.path() + "')\""), 0);
    EXPECT_NE(run_shell("pgrep -f 'gpg-agen[t] --homedir " + tmp.path() + "' >/dev/null"), 0);
}

// Raw deflate of `data` as one piece that a decoder can start at: the compressor's state is new
// and the piece ends on a byte boundary (`flush` Z_FULL_FLUSH), or it ends the stream (Z_FINISH).
std::string deflate_piece(const std::string& data, int flush)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// A compressed packet (ZIP, open length) holding `message`.
std::string compressed_packet(const std::string& message)
{
    return "\xa3\x01" + deflate_piece(message, Z_FINISH);
}

// Three compressed packets inside each other around a signed message whose literal packet holds
// 4 GiB of zeros: a file of a few kilobytes. The innermost stream is built from pieces, one of
// which stands for 1 MiB of zeros and is repeated, so no gigabyte is ever compressed here.
TEST(PgpFrame, NestedCompressionIsBoundedAndRefused)
{
    // A signature packet (its contents are GnuPG's business), then a literal packet of open length:
    // "b", no name, no date, then the data.
    const std::string head = std::string("\xc2\x04sig!", 6) + std::string("\xaf" "b\0\0\0\0\0", 7);
    const std::string zeros = deflate_piece(std::string(1 << 20, '\0'), Z_FULL_FLUSH);
    std::string innermost = "\xa3\x01" + deflate_piece(head, Z_FULL_FLUSH);
    for (int i = 0; i < 4096; ++i)
        innermost += zeros;
    innermost += deflate_piece("", Z_FINISH);
    const std::string file = compressed_packet(compressed_packet(innermost));
    EXPECT_LT(file.size(), 64u * 1024u);

    std::string why;
    EXPECT_FALSE(pgpframe_one_signed_message(file, why));
    EXPECT_NE(why.find("inflate"), std::string::npos) << why;
    // The same message with one compressed packet around a small literal is one signed message.
    EXPECT_TRUE(pgpframe_one_signed_message(compressed_packet(head + "data"), why)) << why;
}

} // namespace
