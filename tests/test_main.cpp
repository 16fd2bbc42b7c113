// The engine program end to end: packages are packed at test time with the cabpack tool and the
// built engine runs on them.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "process.h"
#include "pty_harness.h"
#include "strutil.h"
#include "test_support.h"
#include "tree_fixture.h"

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

std::string quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The sequence of the test package: a silent path that turns the answer into properties and the
// exit code, and an interactive path with one dialog.
const char* const kSequenceIni = "main:main.xml:\n";
const char* const kMainXml =
    "<sequence>\n"
    "  <module id=\"start\" file=\"start.xml\" component=\"_internal_\" action=\"begin\" name=\"Start\"/>\n"
    "</sequence>\n";
const char* const kStartXml =
    "<module>\n"
    "  <behavior condition=\"silent\">\n"
    "    <action id=\"begin\">\n"
    "      <set property=\"WIZARD_SAW\" value=\"answer ${ANSWER} in ${KEST_INSTALL_DIR}\"/>\n"
    "      <set property=\"STARTUP_SEEN\" value=\"[${KEST_STARTUP_ERROR}]\"/>\n"
    "      <set property=\"KEST_EXIT_CODE\" value=\"3\" condition=\"${ANSWER} = 42\"/>\n"
    "      <next call=\"location\" condition=\"CHECK_LOCATION\"/>\n"
    "      <next call=\"channel\" condition=\"OPEN_CHANNEL\"/>\n"
    "      <next call=\"display\" condition=\"CHECK_DISPLAY\"/>\n"
    "      <next call=\"hand_back\" condition=\"RUN_MODE\"/>\n"
    "    </action>\n"
    "    <action id=\"hand_back\" type=\"built_in\" func=\"env_save\"/>\n"
    "    <action id=\"channel\" type=\"built_in\" func=\"kest_initialize_qoru\"/>\n"
    "    <action id=\"display\" type=\"built_in\" func=\"check_root_conditions\">\n"
    "      <set property=\"DISPLAY_SEEN\" value=\"the display's file: ${XAUTHORITY_PATH}\"/>\n"
    "    </action>\n"
    "    <action id=\"location\" type=\"built_in\" func=\"kest_check_install_location\">\n"
    "      <next call=\"refused\" condition=\"NOT INSTALL_DIR_PASSED\"/>\n"
    "    </action>\n"
    "    <action id=\"refused\">\n"
    "      <set property=\"KEST_STARTUP_ERROR\" value=\"${INSTALL_DIR_ERROR_MESSAGE}\"/>\n"
    "      <set property=\"KEST_EXIT_CODE\" value=\"2\"/>\n"
    "    </action>\n"
    "  </behavior>\n"
    "  <behavior condition=\"NOT silent\">\n"
    "    <action id=\"begin\" type=\"dialog\" call=\"ask\">\n"
    "      <set property=\"KEST_EXIT_CODE\" value=\"0\"/>\n"
    "    </action>\n"
    "  </behavior>\n"
    "  <interface view=\"cli\">\n"
    "    <dialog id=\"ask\">\n"
    "      <title text=\"Question page\"/>\n"
    "      <input text=\"Your answer\" keep=\"ANSWER\"/>\n"
    "    </dialog>\n"
    "  </interface>\n"
    "</module>\n";
// Rejects a configuration that holds REJECT=yes.
const char* const kCheckAwk = "/^REJECT=yes/ { bad = 1 }\nEND { exit bad }\n";

class Package {
public:
    // Packs a store of `files` ("_internal_" container) into setup/install.cab and links the
    // engine program of whole runs into setup/engine/install.
    explicit Package(std::map<std::string, std::string> files, bool with_check_awk = true)
    {
        mkdir(dir.file("src").c_str(), 0755);
        mkdir(dir.file("setup").c_str(), 0755);
        mkdir(dir.file("setup/engine").c_str(), 0755);
        mkdir(dir.file("tmp").c_str(), 0755);
        mkdir(dir.file("systmp").c_str(), 0700);
        std::string manifest;
        for (const auto& file : files) {
            write_file(dir.file("src/" + file.first), file.second);
            manifest += "_internal_ " + file.first + " " + file.first + " 644\n";
        }
        write_file(dir.file("src/manifest.txt"), manifest);
        std::string cabpack = std::string(ENGINE_BINARY_DIR) + "/cabpack";
        EXPECT_EQ(run_shell(quote(cabpack) + " " + quote(dir.file("src/manifest.txt")) + " " +
                            quote(dir.file("setup/install.cab")) + " >/dev/null"),
                  0);
        EXPECT_EQ(symlink(testsupport::plain_engine_exe().c_str(), engine().c_str()), 0);
        if (with_check_awk)
            write_file(dir.file("setup/check.awk"), kCheckAwk);
    }

    // The usual store: product.ini, help, coexistence rules and the sequence above.
    static std::map<std::string, std::string> standard_files(const std::string& db_dir)
    {
        return {
            {"product.ini", "PRODUCT_NAME=Test Suite\n__SILENT_INSTALL_PARAMS=ACCEPT_EULA:KEST_INSTALL_DIR:ANSWER\n"
                            "KEST_CUSTOM_DB_DIR=" + db_dir + "\n"
                            "err_msg_tmp_dir_missing=tmp-missing\nerr_msg_download_dir_missing=download-missing\n"
                            "err_msg_download_url_empty=url-empty\n"},
            {"help.msg", "Usage: install [options] (mode ${KEST_MODE})"},
            {"coex.xml", "<coex/>\n"},
            {"sequence.ini", kSequenceIni},
            {"main.xml", kMainXml},
            {"start.xml", kStartXml},
        };
    }

    std::string engine() const { return dir.file("setup/engine/install"); }
    // The sanitized engine program in place of the plain one, for a test of memory safety too.
    bool use_sanitized_engine() const
    {
        return unlink(engine().c_str()) == 0 && symlink(testsupport::engine_exe().c_str(), engine().c_str()) == 0;
    }

    // Runs the engine with `args` in the package folder (or `cwd`); stdout and stderr go to files.
    // What the engine puts into the system's temporary directory stays in systmp/, however the run
    // ends (`env` may name another TMPDIR).
    int run(const std::string& args, const std::string& env = "MORVA_STATISTICS_DISABLE=1",
            const std::string& cwd = "")
    {
        return run_shell("cd " + quote(cwd.empty() ? dir.path() : cwd) + " && env TMPDIR=" + quote(dir.file("systmp")) +
                         " " + env + " " +
                         quote(engine()) + " " + args + " >" +
                         quote(dir.file("out.txt")) + " 2>" + quote(dir.file("err.txt")) + " </dev/null");
    }
    std::string out() const { return read_file(dir.file("out.txt")); }
    std::string err() const { return read_file(dir.file("err.txt")); }

    // Options that give the run a private temporary folder.
    std::string temp_options() const
    {
        return "--tmp_dir " + quote(dir.file("tmp")) + " --TEMP_FOLDER " + quote(dir.file("tmp/work"));
    }

    // The log of a run with temp_options(): morva.kest.<user>.<host>_<date>.log in tmp.
    std::string log_of_run() const
    {
        std::string found;
        DIR* d = opendir(dir.file("tmp").c_str());
        if (!d)
            return found;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind("morva.kest.", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".log")
                found = dir.file("tmp/" + name);
        }
        closedir(d);
        return found;
    }

    TempDir dir;
};

bool file_exists_at(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool is_link_at(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(MainProgram, EarlyRequestsAndCommandLineErrors)
{
    TempDir db;
    Package pkg(Package::standard_files(db.path()));

    EXPECT_EQ(pkg.run("--version"), 0);
    EXPECT_EQ(pkg.out().rfind("Package id: l_kest_p_3.5.3.986, built ", 0), 0u) << pkg.out();
    // The log starts with its header: log readers look for it in the first lines.
    const std::vector<std::string> lines = splitString(read_file(pkg.dir.file("install.log")), "\n", false);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(lines[0].find(" : ") + 3), std::string(58, '#')) << lines[0];
    EXPECT_TRUE(contains(lines[1], " : Logging started at ")) << lines[1];

    EXPECT_EQ(pkg.run("--help"), 0);
    EXPECT_EQ(pkg.out(), "\nUsage: install [options] (mode install)\n");

    // A malformed option turns help on; the run ends with 0.
    EXPECT_EQ(pkg.run("-x"), 0);
    EXPECT_EQ(pkg.out(), "Incorrect command-line argument: arg 1, key -x\n\nUsage: install [options] (mode install)\n");

    // An unknown long option is dropped with its message, and the run goes on (here to help).
    EXPECT_EQ(pkg.run("--nosuchopt value -h"), 0);
    EXPECT_EQ(pkg.out(), "Incorrect command-line argument: nosuchopt \n\nUsage: install [options] (mode install)\n");
}

TEST(MainProgram, EnvironmentDumpAndMissingStore)
{
    TempDir db;
    Package pkg(Package::standard_files(db.path()));
    EXPECT_EQ(pkg.run("--__dumpenv__", "DUMP_ME='a=b c'"), 0);
    std::string dump = pkg.out();
    EXPECT_TRUE(contains(dump, std::string("DUMP_ME=a=b c") + '\0')) << "NAME=VALUE and a NUL byte";
    EXPECT_EQ(dump.find('\n'), std::string::npos);
    EXPECT_FALSE(file_exists_at(pkg.dir.file("install.log")));

    unlink(pkg.dir.file("setup/install.cab").c_str());
    EXPECT_EQ(pkg.run("--tmp_dir /tmp"), 2);
    EXPECT_TRUE(contains(pkg.err(), "Fatal error: it'a not a valid package.")) << pkg.err();
}

// Started by its bare name through PATH, from another folder, the engine finds the store beside
// its own executable. (Every other test starts it through a symbolic link named by a path, which
// is taken as given.)
TEST(MainProgram, StartedThroughPathFindsItsStore)
{
    TempDir db;
    Package pkg(Package::standard_files(db.path()));
    ASSERT_EQ(unlink(pkg.engine().c_str()), 0);
    ASSERT_EQ(run_shell("cp " + quote(testsupport::plain_engine_exe()) + " " + quote(pkg.engine())), 0);
    const std::string out = pkg.dir.file("out.txt");
    EXPECT_EQ(run_shell("cd / && PATH=" + quote(pkg.dir.file("setup/engine")) + ":\"$PATH\" MORVA_STATISTICS_DISABLE=1 " +
                        "install --version " + pkg.temp_options() + " >" + quote(out) + " 2>&1"),
              0)
        << read_file(out);
    EXPECT_EQ(read_file(out).rfind("Package id: ", 0), 0u) << read_file(out);
}

// By the sanitized engine.
TEST(MainProgram, SilentRunRecordsAnswersThatReplayTheSameWay)
{
    TempDir db;
    Package pkg(Package::standard_files(db.path()));
    ASSERT_TRUE(pkg.use_sanitized_engine());
    std::string target = pkg.dir.file("target");
    mkdir(target.c_str(), 0755);
    write_file(pkg.dir.file("first.cfg"), "# answers\nACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + target +
                                              "\nANSWER=42\nUNLISTED=x\n");
    std::string answers = pkg.dir.file("answers.cfg");
    mkdir(pkg.dir.file("tmp/work").c_str(), 0700);

    int first = pkg.run("-s first.cfg -d answers.cfg " + pkg.temp_options());
    EXPECT_EQ(first, 3) << pkg.out() << pkg.err();
    std::string log = pkg.log_of_run();
    ASSERT_FALSE(log.empty()) << "the log lies beside the temporary folder";
    std::string log_text = read_file(log);
    EXPECT_TRUE(contains(log_text, "answer 42 in " + target)) << "the wizard ran";
    EXPECT_TRUE(contains(log_text, "Exit code is 3"));
    EXPECT_FALSE(file_exists_at(pkg.dir.file("tmp/work"))) << "the temporary folder is removed";
    EXPECT_EQ(read_file(answers), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + target + "\nANSWER=42\n");
    struct stat st;
    ASSERT_EQ(stat(answers.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    unlink(log.c_str());
    mkdir(pkg.dir.file("tmp/work").c_str(), 0700);
    int second = pkg.run("-s answers.cfg " + pkg.temp_options());
    EXPECT_EQ(second, first);
    EXPECT_TRUE(contains(read_file(pkg.log_of_run()), "answer 42 in " + target));
}

TEST(MainProgram, SilentRunRefusals)
{
    TempDir db;
    Package pkg(Package::standard_files(db.path()));
    write_file(pkg.dir.file("bad.cfg"), "KEST_INSTALL_DIR=/opt/x\nREJECT=yes\n");
    write_file(pkg.dir.file("broken.cfg"), "KEST_INSTALL_DIR=/opt/x\nno equals sign\n");

    EXPECT_EQ(pkg.run("-s bad.cfg"), 2);
    EXPECT_TRUE(contains(pkg.err(), "rejected by")) << pkg.err();

    EXPECT_EQ(pkg.run("-s broken.cfg"), 2);
    EXPECT_TRUE(contains(pkg.out(), "Fatal error: silent install config is not valid.")) << pkg.out();

    // A named answer file that is not there, and --silent without an answer file and
    // --install_dir, in every mode: nothing is done, and the screen says why once, in one wording.
    const struct {
        std::string args;
        int code;
        std::string said;
    } ends[] = {
        {"-s missing.cfg", 2, "Error: Silent configuration file " + pkg.dir.file("missing.cfg") + " not found.\n"},
        {"--silent", 4,
         "\nError: Please provide path to installation directory using silent configuration file or --install_dir "
         "option.\n"},
    };
    for (const auto& end : ends)
        for (const char* mode : {"install", "uninstall", "modify", "repair"}) {
            EXPECT_EQ(pkg.run(end.args + " --KEST_MODE " + mode), end.code) << end.args << " " << mode;
            EXPECT_EQ(pkg.out() + pkg.err(), end.said) << end.args << " " << mode;
        }

    EXPECT_EQ(pkg.run("-s bad.cfg -d ''"), 4);
    EXPECT_TRUE(contains(pkg.out(), "Error: Please provide silent configuration file.")) << pkg.out();

    unlink(pkg.dir.file("setup/check.awk").c_str());
    EXPECT_EQ(pkg.run("-s broken.cfg --KEST_MODE uninstall"), 0) << "an uninstall skips the checks";
    write_file(pkg.dir.file("good.cfg"), "KEST_INSTALL_DIR=/opt/x\n");
    EXPECT_EQ(pkg.run("-s good.cfg"), 2) << "without check.awk a silent file is not accepted";
    EXPECT_TRUE(contains(pkg.err(), "check.awk is missing")) << pkg.err();
}

TEST(MainProgram, MissingCoexistenceRulesEndTheRun)
{
    TempDir db;
    auto files = Package::standard_files(db.path());
    files.erase("coex.xml");
    Package pkg(files);
    EXPECT_EQ(pkg.run("--install_dir /opt/x"), 2);
    EXPECT_TRUE(contains(pkg.err(), "Coexistence read failed.")) << pkg.err();
}

TEST(MainProgram, InterruptDuringADialogAsksAndYesEndsWithFour)
{
    TempDir db;
    Package pkg(Package::standard_files(db.path()));
    std::string engine = pkg.engine();
    std::string folder = pkg.dir.path();
    // Without TEMP_FOLDER the shell plug-ins' files go to a private folder of the system's
    // temporary directory, here one of the test's own.
    const std::string system_tmp = pkg.dir.file("systmp");
    ptytest::PtyChild child([&]() {
        if (chdir(folder.c_str()) != 0)
            return 99;
        setenv("MORVA_STATISTICS_DISABLE", "1", 1);
        setenv("TMPDIR", system_tmp.c_str(), 1);
        execl(engine.c_str(), engine.c_str(), static_cast<char*>(nullptr));
        return 98;
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("Your answer", 0, 20000)) << child.screen();
    ASSERT_TRUE(child.wait_reading());

    // "No" goes back to the waiting dialog, which is drawn again.
    size_t mark = child.screen().size();
    kill(child.pid(), SIGINT);
    ASSERT_TRUE(child.wait_for("\nInterrupt install process?(Yes/No)[No]: ", mark)) << child.screen();
    child.send("maybe\n");
    ASSERT_TRUE(child.wait_for("Incorrect input, please try again\n", mark)) << child.screen();
    child.send("no\n");
    ASSERT_TRUE(child.wait_for("Your answer", mark + 1)) << child.screen();
    ASSERT_TRUE(child.wait_reading());

    mark = child.screen().size();
    kill(child.pid(), SIGINT);
    ASSERT_TRUE(child.wait_for("Interrupt install process?", mark)) << child.screen();
    child.send("YeS\n");
    EXPECT_EQ(child.wait_exit(), 4) << child.screen();
    EXPECT_EQ(run_shell("[ -z \"$(ls -A '" + system_tmp + "')\" ]"), 0) << "the private folder goes with the interrupt";
}

TEST(MainProgram, HandOverFileOfAnElevatedRerun)
{
    TempDir db;
    Package pkg(Package::standard_files(db.path()));
    std::string hand_over = pkg.dir.file("tmp/morva.kest.root.env_file");
    write_file(pkg.dir.file("good.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=/opt/x\n");

    // A normal run deletes a hand-over file unread.
    write_file(hand_over, "ANSWER#42\n", 0600);
    mkdir(pkg.dir.file("tmp/work").c_str(), 0700);
    EXPECT_EQ(pkg.run("-s good.cfg " + pkg.temp_options()), 0) << pkg.err();
    EXPECT_FALSE(file_exists_at(hand_over));

    if (geteuid() != 0)
        GTEST_SKIP() << "the elevated re-run needs root";
    // An elevated re-run loads it, and hands the file it writes back to the calling user.
    write_file(hand_over, "ANSWER#42\nUID#4242\nINSTALLER_PRESENT#yes\n", 0600);
    mkdir(pkg.dir.file("tmp/work").c_str(), 0700);
    EXPECT_EQ(pkg.run("-s good.cfg --RUN_MODE elevated " + pkg.temp_options()), 3) << pkg.err();
    struct stat st;
    ASSERT_EQ(lstat(hand_over.c_str(), &st), 0) << "the run saved its properties for the caller";
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(contains(read_file(hand_over), "INSTALLER_PRESENT#yes"));
}

TEST(MainProgram, StartUpChecksOnlyRecordTheError)
{
    TempDir db;
    Package pkg(Package::standard_files(db.path()));
    struct Case {
        std::string options;
        std::string error; // expected KEST_STARTUP_ERROR, "" for none
    };
    std::string tmp = quote(pkg.dir.file("tmp"));
    write_file(pkg.dir.file("good.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=/opt/x\n");
    const Case cases[] = {
        {"", "tmp-missing"},
        {"-t " + tmp, ""},
        {"-t " + tmp + " --download_dir " + quote(pkg.dir.file("nowhere")), "download-missing"},
        {"--download_url=", "url-empty"},
    };
    for (const Case& c : cases) {
        unlink(pkg.dir.file("install.log").c_str());
        EXPECT_EQ(pkg.run("-s good.cfg " + c.options), 0) << c.options << pkg.err();
        std::string log = read_file(pkg.dir.file("install.log"));
        EXPECT_TRUE(contains(log, "Exit code is 0")) << c.options << ": the run goes on to its end";
        EXPECT_TRUE(contains(log, "key \"STARTUP_SEEN\" with value \"[" + c.error + "]\"")) << c.options;
    }
}

TEST(MainProgram, StringRequestWritesTheStringsAndEndsTheRun)
{
    TempDir db;
    Package pkg(Package::standard_files(db.path()));
    std::string strings = pkg.dir.file("strings.sh");
    EXPECT_EQ(pkg.run("-t " + quote(pkg.dir.file("tmp")) + " --__get_string__ " + quote(strings)), 0) << pkg.err();
    EXPECT_TRUE(contains(read_file(strings), "LI_PRODUCT_NAME='Test Suite'")) << read_file(strings);
    EXPECT_FALSE(contains(read_file(pkg.dir.file("install.log")), "Exit code is")) << "no wizard and no clean-up";
}

TEST(MainProgram, StringExportIsPrivateAndNeverWrittenThroughALink)
{
    TempDir db;
    auto files = Package::standard_files(db.path());
    files["product.ini"] += "__HIDE__DB_PASSWORD=sekret\nDB_USER=admin\n";
    Package pkg(files);
    const std::string t = "-t " + quote(pkg.dir.file("tmp")) + " --__get_string__ ";

    const std::string strings = pkg.dir.file("strings.sh");
    EXPECT_EQ(pkg.run(t + quote(strings)), 0) << pkg.err();
    struct stat st;
    ASSERT_EQ(stat(strings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(contains(read_file(strings), "LI_DB_USER='admin'")) << read_file(strings);
    EXPECT_FALSE(contains(read_file(strings), "sekret")) << "a hidden value was exported";

    // A link at the name is refused: what it points to stays as it was.
    const std::string victim = pkg.dir.file("victim");
    write_file(victim, "keep\n", 0644);
    ASSERT_EQ(symlink(victim.c_str(), pkg.dir.file("link.sh").c_str()), 0);
    EXPECT_EQ(pkg.run(t + quote(pkg.dir.file("link.sh"))), 2);
    EXPECT_TRUE(contains(pkg.err(), "Fatal error: Could not extract strings.")) << pkg.err();
    EXPECT_EQ(read_file(victim), "keep\n");

    // Standard output and a FIFO a caller reads from still work.
    EXPECT_EQ(pkg.run(t + "/dev/stdout"), 0) << pkg.err();
    EXPECT_TRUE(contains(pkg.out(), "LI_DB_USER='admin'")) << pkg.out();
    const std::string fifo = pkg.dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(run_shell("cat " + quote(fifo) + " > " + quote(pkg.dir.file("from_fifo")) + " & " + "cd " +
                        quote(pkg.dir.path()) + " && MORVA_STATISTICS_DISABLE=1 " + quote(pkg.engine()) + " " + t +
                        quote(fifo) + " >/dev/null 2>&1 </dev/null; rc=$?; wait; exit $rc"),
              0);
    EXPECT_TRUE(contains(read_file(pkg.dir.file("from_fifo")), "LI_DB_USER='admin'"));
}

TEST(MainProgram, InteractiveRunWithoutInputIsCancelled)
{
    TempDir db;
    Package pkg(Package::standard_files(db.path()));
    EXPECT_EQ(pkg.run("-t " + quote(pkg.dir.file("tmp"))), 4);
    EXPECT_TRUE(contains(pkg.err(), "install: the installation was cancelled")) << pkg.err();
    EXPECT_TRUE(contains(read_file(pkg.dir.file("install.log")), "Exit code is 4")) << "the clean-up still ran";
}

TEST(MainProgram, UsageStatisticsCallConditions)
{
    TempDir db;
    Package pkg(Package::standard_files(db.path()));
    write_file(pkg.dir.file("accepted.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=/opt/x\n");
    write_file(pkg.dir.file("declined.cfg"), "ACCEPT_EULA=decline\nKEST_INSTALL_DIR=/opt/x\n");
    struct Case {
        std::string env;
        std::string args;
        bool called; // the package has no statistics plug-in: the run says so and logs no error
    };
    const Case cases[] = {
        {"MORVA_STATISTICS_DISABLE=1", "-s accepted.cfg", false},
        {"MORVA_STATISTICS_DISABLE=true", "-s accepted.cfg", true},
        {"MORVA_STATISTICS_DISABLE=", "-s declined.cfg", false},
        {"MORVA_STATISTICS_DISABLE=", "-s declined.cfg --KEST_MODE uninstall", true},
    };
    for (const Case& c : cases) {
        unlink(pkg.dir.file("install.log").c_str());
        EXPECT_EQ(pkg.run(c.args + " -t " + quote(pkg.dir.file("tmp")), c.env), 0) << c.env << " " << c.args;
        const std::string log = read_file(pkg.dir.file("install.log"));
        EXPECT_EQ(contains(log, "main: the package brings no usage-statistics plug-in, nothing to send"), c.called)
            << c.env << " " << c.args;
        EXPECT_FALSE(contains(log, "main: error during running of kest_user_stat layer")) << c.env << " " << c.args;
    }
}

TEST(MainProgram, OptionNoticesAndModeChecks)
{
    TempDir db;
    Package pkg(Package::standard_files(db.path()));
    write_file(pkg.dir.file("good.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=/opt/x\n");
    write_file(pkg.dir.file("to_install.cfg"), "KEST_MODE=install\n");
    std::string t = " -t " + quote(pkg.dir.file("tmp"));

    EXPECT_EQ(pkg.run("--install_dir= --components a --accept_eula --version" + t), 0);
    // --version ends the run before the post-processing: nothing printed but the version.
    EXPECT_EQ(pkg.out().find("Command-line"), std::string::npos);

    EXPECT_EQ(pkg.run("-s good.cfg --install_dir= --KEST_MODE uninstall --components a --accept_eula "
                      "--list_components x" + t),
              0);
    EXPECT_TRUE(contains(pkg.out(), "Command-line argument install_dir doesn't contain any value, skipping\n"));
    EXPECT_TRUE(contains(pkg.out(), "Command-line argument is not applicable for uninstall mode: list_components, skipping\n"));
    EXPECT_TRUE(contains(pkg.out(), "Command-line argument components is applicable only for silent install, skipping\n"));
    EXPECT_TRUE(contains(pkg.out(), "Command-line argument accept_eula is applicable only for silent install, skipping\n"));

    // A silent file may not turn an uninstall into another mode.
    EXPECT_EQ(pkg.run("-s to_install.cfg --KEST_MODE uninstall" + t), 2);
    EXPECT_TRUE(contains(pkg.out(), "\"install mode\" is not a valid for uninstall\n")) << pkg.out();

    // With logging off no log file appears and nothing complains.
    unlink(pkg.dir.file("install.log").c_str());
    EXPECT_EQ(pkg.run("--log_disable -s good.cfg" + t), 0);
    EXPECT_FALSE(file_exists_at(pkg.dir.file("install.log")));
    EXPECT_EQ(pkg.err(), "");
}

namespace {

// The names in a folder, sorted, "" for none.
std::string listing(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names)
        text += name + " ";
    return text;
}

// Plants the test's usage-statistics library as <folder>/kest_user_stat/user_stat.so.
void plant_statistics_library(const std::string& folder)
{
    mkdir((folder + "/kest_user_stat").c_str(), 0755);
    EXPECT_EQ(run_shell("cp " + quote(std::string(TEST_PLUGIN_DIR) + "/stat_probe.so") + " " +
                        quote(folder + "/kest_user_stat/user_stat.so")),
              0);
}

} // namespace

TEST(MainProgram, TemporaryFolderKeepsWhatWasThereBefore)
{
    TempDir db;
    Package pkg(Package::standard_files(db.path()));
    const std::string keep = pkg.dir.file("tmp/keep");
    write_file(pkg.dir.file("good.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=/opt/x\n");
    write_file(pkg.dir.file("names_folder.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=/opt/x\nTEMP_FOLDER=" + keep + "\n");
    struct Case {
        const char* how;
        std::string args;
    };
    const Case cases[] = {
        {"on the command line", "-s good.cfg --tmp_dir " + quote(pkg.dir.file("tmp")) + " --TEMP_FOLDER " + quote(keep)},
        {"in the answer file", "-s names_folder.cfg --tmp_dir " + quote(pkg.dir.file("tmp"))},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run_shell("rm -rf " + quote(keep) + " && mkdir -m 700 " + quote(keep)), 0);
        write_file(keep + "/f", "hi\n");
        EXPECT_EQ(pkg.run(c.args), 0) << c.how << pkg.err();
        EXPECT_EQ(read_file(keep + "/f"), "hi\n") << c.how;
        EXPECT_EQ(listing(keep), "f ") << c.how << ": the run's own entries go, the user's stay";
        // Without TEMP_FOLDER on the command line the log is install.log in the package folder.
        const std::string log = pkg.log_of_run().empty() ? pkg.dir.file("install.log") : pkg.log_of_run();
        EXPECT_TRUE(contains(read_file(log), "kept the folder with the rest")) << c.how;
        unlink(log.c_str());
    }

    // A folder the run creates, or finds empty, goes as before.
    const std::string fresh = pkg.dir.file("tmp/fresh/work");
    EXPECT_EQ(pkg.run("-s good.cfg --tmp_dir " + quote(pkg.dir.file("tmp")) + " --TEMP_FOLDER " + quote(fresh)), 0)
        << pkg.err();
    EXPECT_FALSE(file_exists_at(fresh));

    // An elevated re-run removes the folder its caller handed over, whatever it holds: the caller
    // reads its absence as success.
    ASSERT_EQ(run_shell("rm -rf " + quote(keep) + " && mkdir -m 700 " + quote(keep)), 0);
    write_file(keep + "/from_the_caller", "x");
    EXPECT_EQ(pkg.run("-s good.cfg --RUN_MODE elevated --tmp_dir " + quote(pkg.dir.file("tmp")) + " --TEMP_FOLDER " +
                      quote(keep)),
              0)
        << pkg.err();
    EXPECT_FALSE(file_exists_at(keep));
}

TEST(MainProgram, UnsafeTemporaryFolderStopsTheRunBeforeAnythingIsLoaded)
{
    TempDir db;
    Package pkg(Package::standard_files(db.path()));
    const std::string marker = pkg.dir.file("stat_loaded");
    write_file(pkg.dir.file("good.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=/opt/x\nSTAT_PROBE_MARKER=" + marker + "\n");
    const std::string env = "MORVA_STATISTICS_DISABLE=";
    const std::string real = pkg.dir.file("tmp/real");
    mkdir(real.c_str(), 0700);
    plant_statistics_library(real);
    struct Case {
        const char* what;
        std::string folder;
        std::string setup; // a shell command that makes the folder what the case is about
        bool needs_root;
        std::string root_line; // what a root run says instead of "is not safe to use" ("" the same)
    };
    const Case cases[] = {
        {"writable by everyone", pkg.dir.file("tmp/open"), "mkdir -m 777 @F", false,
         "the temporary folder @F is refused: every user can write @F"},
        {"a symbolic link", pkg.dir.file("tmp/link"), "ln -s " + quote(real) + " @F", false, ""},
        {"owned by another user", pkg.dir.file("tmp/foreign"), "mkdir -m 755 @F", true,
         "the temporary folder @F is refused: user 65534 owns @F"},
    };
    for (const Case& c : cases) {
        if (c.needs_root && geteuid() != 0)
            continue;
        std::string setup = c.setup;
        setup.replace(setup.find("@F"), 2, quote(c.folder));
        ASSERT_EQ(run_shell(setup), 0) << c.what;
        if (!is_link_at(c.folder))
            plant_statistics_library(c.folder);
        if (c.needs_root) {
            ASSERT_EQ(run_shell("chown -R nobody " + quote(c.folder)), 0);
        }
        const std::string before = listing(c.folder + "/");

        EXPECT_EQ(pkg.run("-s good.cfg --tmp_dir " + quote(pkg.dir.file("tmp")) + " --TEMP_FOLDER " + quote(c.folder),
                          env),
                  2)
            << c.what;
        std::string says = geteuid() == 0 ? c.root_line : std::string();
        for (size_t at = says.find("@F"); at != std::string::npos; at = says.find("@F"))
            says.replace(at, 2, c.folder);
        if (says.empty())
            says = "temporary folder " + c.folder + " is not safe to use";
        EXPECT_TRUE(contains(pkg.err(), says)) << c.what << pkg.err();
        EXPECT_FALSE(file_exists_at(marker)) << c.what << ": the planted library was loaded";
        EXPECT_EQ(listing(c.folder + "/"), before) << c.what << ": nothing is written into the folder";
        EXPECT_TRUE(file_exists_at(c.folder)) << c.what << ": nor is it removed";
    }

    if (geteuid() != 0)
        GTEST_SKIP() << "a library planted by another user inside an own folder needs root to make";
    // A folder of the user that holds a library another user put there: the run goes on, the
    // library is not loaded.
    const std::string own = pkg.dir.file("tmp/own");
    mkdir(own.c_str(), 0700);
    plant_statistics_library(own);
    ASSERT_EQ(run_shell("chown -R nobody " + quote(own + "/kest_user_stat")), 0);
    ASSERT_EQ(run_shell("rm -f " + quote(pkg.dir.file("tmp")) + "/morva.kest.*.log"), 0); // one log to look at
    EXPECT_EQ(pkg.run("-s good.cfg --tmp_dir " + quote(pkg.dir.file("tmp")) + " --TEMP_FOLDER " + quote(own), env), 0)
        << pkg.err();
    EXPECT_FALSE(file_exists_at(marker)) << "the planted library was loaded";
    EXPECT_TRUE(contains(read_file(pkg.log_of_run()), "main: error during running of kest_user_stat layer"));

    // The same library put there by the user itself is the package's own: it is loaded.
    ASSERT_EQ(run_shell("chown -R root " + quote(own + "/kest_user_stat")), 0);
    EXPECT_EQ(pkg.run("-s good.cfg --tmp_dir " + quote(pkg.dir.file("tmp")) + " --TEMP_FOLDER " + quote(own), env), 0);
    EXPECT_TRUE(file_exists_at(marker));
}

// A root run given folders another user (4242) can steer - a link of theirs on the way to a folder
// of root's, a folder of theirs, a folder below one of theirs, a folder whose ACL lets them write -
// for each folder option, the answer file's install folder (checked as it is named: their link, or
// a ".." that climbs out of where it leads), $TMPDIR where the run keeps its private files without
// a temporary folder: the run refuses before it writes anything there, with one line naming the
// folder and who steers it, and root's folder where the link leads and theirs stay as they were.
// Started in a working folder of theirs, root keeps its log in its own $TMPDIR and says so. Root's
// own folders in a sticky folder shared with others, as /tmp is, work.
TEST(MainProgram, RootRunRefusesFoldersAnotherUserCanSteer)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's folders are made with chown, which needs root";
    TempDir db;
    Package pkg(Package::standard_files(db.path()));
    write_file(pkg.dir.file("good.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=/opt/x\n");
    const std::string shared = pkg.dir.file("shared");
    const std::string victim = pkg.dir.file("victim");
    const std::string link = shared + "/link";
    const std::string theirs = shared + "/theirs";
    const std::string acl = pkg.dir.file("acl");
    ASSERT_EQ(run_shell("mkdir -m 1777 " + quote(shared) + " && mkdir -m 700 " + quote(victim) + " " +
                        quote(victim + "/kest") + " " + quote(victim + "/kroot") + " " + quote(shared + "/own") +
                        " && mkdir -m 755 " + quote(acl) + " && echo keep >" + quote(victim + "/kest/keep") +
                        " && echo keep >" + quote(victim + "/kroot/keep") + " && mkdir -m 755 " + quote(theirs) +
                        " && chown 4242:4242 " + quote(theirs) + " && ln -s " + quote(victim) + " " + quote(link) +
                        " && chown -h 4242:4242 " + quote(link)),
              0);
    ASSERT_EQ(symlink(theirs.c_str(), pkg.dir.file("home-link").c_str()), 0);
    const bool acls = testsupport::set_acl(acl, "u:4242:rwx");
    write_file(pkg.dir.file("dl.cfg"), read_file(pkg.dir.file("good.cfg")) + "download_dir=" + theirs + "\n");
    const std::string checked = "ACCEPT_EULA=accept\nCHECK_LOCATION=yes\n";
    write_file(pkg.dir.file("link.cfg"), checked + "KEST_INSTALL_DIR=" + link + "\n");
    write_file(pkg.dir.file("climb.cfg"), checked + "KEST_INSTALL_DIR=" + link + "/../kroot\n");
    write_file(pkg.dir.file("own.cfg"), checked + "KEST_INSTALL_DIR=" + shared + "/own/suite\n");
    write_file(pkg.dir.file("check.cfg"), checked);
    write_file(pkg.dir.file("relative.cfg"), checked + "KEST_INSTALL_DIR=suite\n");
    // Their programs, which the caller's environment would have root's tools run: each leaves a mark.
    const std::string pwned = pkg.dir.file("pwned");
    for (const char* program : {"evil.sh", "awk", "sh", "bash"}) {
        write_file(theirs + "/" + program, "#!/bin/sh\necho \"$0\" >> " + quote(pwned) + "\n", 0755);
        ASSERT_EQ(chown((theirs + "/" + program).c_str(), 4242, 4242), 0);
    }
    const std::string evil = theirs + "/evil.sh";
    // Their module, which the TLS library's configuration of theirs has root load: loaded, it leaves
    // a mark beside itself.
    ASSERT_EQ(run_shell("cp " + quote(std::string(TEST_PLUGIN_DIR) + "/env_canary.so") + " " + quote(theirs)), 0);
    write_file(theirs + "/openssl.cnf", "openssl_conf = init\n[init]\nproviders = providers\n[providers]\n"
                                        "theirs = theirs_provider\ndefault = default_provider\n[theirs_provider]\n"
                                        "module = " + theirs + "/env_canary.so\nactivate = 1\n"
                                        "[default_provider]\nactivate = 1\n");
    ASSERT_EQ(run_shell("chown 4242:4242 " + quote(theirs + "/env_canary.so") + " " + quote(theirs + "/openssl.cnf")), 0);
    write_file(pkg.dir.file("channel.cfg"), read_file(pkg.dir.file("good.cfg")) + "OPEN_CHANNEL=yes\n");
    write_file(pkg.dir.file("display.cfg"), read_file(pkg.dir.file("good.cfg")) + "CHECK_DISPLAY=yes\n");
    // Answer files of theirs, and files of theirs where root's answers would go.
    const std::string their_answers = shared + "/their.cfg";
    const std::string open_answers = acl + "/open.cfg";
    const std::string their_record = shared + "/recorded.cfg";
    write_file(their_answers, checked + "KEST_INSTALL_DIR=$(" + evil + ")\n");
    write_file(their_record, "theirs\n");
    const std::string their_link = shared + "/linked.cfg";
    ASSERT_EQ(symlink(their_record.c_str(), their_link.c_str()), 0);
    ASSERT_EQ(lchown(their_link.c_str(), 4242, 4242), 0);
    write_file(open_answers, read_file(their_answers));
    write_file(theirs + "/in-their-folder.cfg", read_file(their_answers));
    ASSERT_EQ(run_shell("chown 4242:4242 " + quote(their_answers) + " " + quote(their_record) + " && chown 0:0 " +
                        quote(theirs + "/in-their-folder.cfg")),
              0);
    // The log's documented names for the next minute, made first by them in a sticky folder of root's.
    const std::string logs = shared + "/logs";
    ASSERT_EQ(run_shell("mkdir -m 1777 " + quote(logs)), 0);
    for (time_t t = time(nullptr); t < time(nullptr) + 60; ++t) {
        char date[64];
        struct tm local {};
        strftime(date, sizeof date, "%m.%d.%H.%M.%S.%Y", localtime_r(&t, &local));
        const std::string planted = logs + "/morva.kest.root." + strtoletters(get_hostname(), true) + "_" + date + ".log";
        write_file(planted, "their text\n");
        ASSERT_EQ(chown(planted.c_str(), 4242, 4242), 0);
    }
    const std::string own_temp = "--TEMP_FOLDER " + quote(pkg.dir.file("tmp/work"));
    const std::string linked = link + " is a symbolic link of user 4242";
    const std::string owned = "user 4242 owns " + theirs;
    const std::string statistics = "MORVA_STATISTICS_DISABLE=1";
    const auto refusal = [](const std::string& line) { return "install: " + line + "\n"; };
    const auto run_error = [](const std::string& line) { return "install: the installation ended with an error: " + line; };
    struct Case {
        const char* what;
        std::string options;
        std::string screen;  // on standard error; "" for a run that goes through without a word
        int code;
        std::string env = "MORVA_STATISTICS_DISABLE=1";
        std::string cwd = "";  // the working folder; "" for the package's
    };
    std::vector<Case> cases = {
        {"TEMP_FOLDER below their link", "--TEMP_FOLDER " + quote(link + "/kroot"),
         refusal("the log folder " + link + " is refused: " + linked), 2},
        {"TEMP_FOLDER below their folder", "--TEMP_FOLDER " + quote(theirs + "/kroot"),
         refusal("the log folder " + theirs + " is refused: " + owned), 2},
        {"TEMP_FOLDER their folder", "--TEMP_FOLDER " + quote(theirs),
         refusal("the temporary folder " + theirs + " is refused: " + owned), 2},
        {"tmp_dir their link", "--tmp_dir " + quote(link) + " " + own_temp,
         refusal("the tmp_dir folder " + link + " is refused: " + linked), 2},
        {"tmp_dir their folder", "--tmp_dir " + quote(theirs) + " " + own_temp,
         refusal("the tmp_dir folder " + theirs + " is refused: " + owned), 2},
        {"download_dir their link", "--download_dir " + quote(link) + " " + own_temp,
         refusal("the download folder " + link + " is refused: " + linked), 2},
        {"download_dir below their folder", "--download_dir " + quote(theirs + "/dl") + " " + own_temp,
         refusal("the download folder " + theirs + "/dl is refused: " + owned), 2},
        {"download_dir their folder, from the silent file", "-s dl.cfg " + own_temp,
         refusal("the download folder " + theirs + " is refused: " + owned), 2},
        // ".." after their link climbs out of where the link leads, not back to where it stands.
        {"TEMP_FOLDER through their link and up again", "--TEMP_FOLDER " + quote(link + "/../kroot"),
         refusal("the log folder " + link + "/.. is refused: " + linked), 2},
        {"tmp_dir through their link and up again", "--tmp_dir " + quote(link + "/..") + " " + own_temp,
         refusal("the tmp_dir folder " + link + "/.. is refused: " + linked), 2},
        {"download_dir through their link and up again", "--download_dir " + quote(link + "/../dl") + " " + own_temp,
         refusal("the download folder " + link + "/../dl is refused: " + linked), 2},
        {"the answer file's install folder their link", "-s link.cfg " + own_temp,
         run_error("the install folder " + link + " is refused: " + linked), 2},
        {"the answer file's install folder through their link and up again", "-s climb.cfg " + own_temp,
         run_error("the install folder " + link + "/../kroot is refused: " + linked), 2},
        {"--install_dir through their link and up again",
         "-s check.cfg --install_dir " + quote(link + "/../kroot") + " " + own_temp,
         run_error("the install folder " + link + "/../kroot is refused: " + linked), 2},
        {"TMPDIR their folder, no TEMP_FOLDER", "", refusal("the TMPDIR folder " + theirs + " is refused: " + owned), 2,
         "TMPDIR=" + quote(theirs) + " " + statistics},
        // The rpm tool, which every run asks, reads its macros (shell commands among them) below HOME.
        {"HOME their folder", own_temp, refusal("the HOME folder " + theirs + " is refused: " + owned), 2,
         "HOME=" + quote(theirs) + " " + statistics},
        {"HOME a missing folder in a sticky one", own_temp,
         refusal("the HOME folder " + shared + "/home is refused: every user can write " + shared), 2,
         "HOME=" + quote(shared + "/home") + " " + statistics},
        {"HOME their folder, through root's link", own_temp,
         refusal("the HOME folder " + pkg.dir.file("home-link") + " is refused: " + owned), 2,
         "HOME=" + quote(pkg.dir.file("home-link")) + " " + statistics},
        {"RPM_CONFIGDIR their folder", own_temp, refusal("the RPM_CONFIGDIR folder " + theirs + " is refused: " + owned),
         2, "RPM_CONFIGDIR=" + quote(theirs) + " " + statistics},
        {"their working folder, no TEMP_FOLDER", "-s " + quote(pkg.dir.file("good.cfg")),
         refusal("the log folder " + theirs + " is refused: " + owned + "; the log is " + pkg.dir.file("systmp") +
                 "/install.log"),
         0, statistics, theirs},
        {"root's own folders in a sticky folder",
         "--tmp_dir " + quote(shared) + " --TEMP_FOLDER " + quote(shared + "/own/kroot") + " --download_dir " +
             quote(shared),
         "", 0},
        {"root's temporary folder right in a sticky folder", "--TEMP_FOLDER " + quote(shared + "/kroot"), "", 0},
        {"root's own install folder, checked", "-s own.cfg " + own_temp, "", 0},
        {"root's own TMPDIR and working folder, no TEMP_FOLDER", "", "", 0},
        {"root's own HOME in a sticky folder", own_temp, "", 0, "HOME=" + quote(shared + "/own") + " " + statistics},
        // A relative install folder lies in the working folder, and takes the same road from there.
        {"the answer file's relative install folder", "-s " + quote(pkg.dir.file("relative.cfg")) + " " + own_temp, "",
         0, statistics, shared + "/own"},
        {"a relative --install_dir", "-s " + quote(pkg.dir.file("check.cfg")) + " --install_dir suite " + own_temp, "",
         0, statistics, shared + "/own"},
        {"a relative --install_dir in their folder", "-s " + quote(pkg.dir.file("check.cfg")) + " --install_dir suite " +
             own_temp, run_error("the install folder " + theirs + "/suite is refused: " + owned), 2, statistics, theirs},
        // Kept by sudo -E or su -c, the caller's variables reach no program root starts: the shell
        // of the location's write test, the package's check.awk found through PATH.
        {"the caller's variables for the tools", "-s own.cfg " + own_temp, "", 0,
         "BASH_ENV=" + quote(evil) + " ENV=" + quote(evil) + " TAR_OPTIONS=" +
             quote("--checkpoint=1 --checkpoint-action=exec=" + evil) + " " + statistics},
        {"the caller's shell options and functions", "-s own.cfg " + own_temp, "", 0,
         "SHELLOPTS=xtrace PS4='$(" + evil + ")' 'BASH_FUNC_test%%=() { " + evil + "; }' " + statistics},
        {"the caller's PATH through their folder", "-s own.cfg " + own_temp, "", 0,
         "PATH=" + quote(theirs) + ":\"$PATH\" " + statistics},
        // Nothing of an answer file another user can write is read or expanded; -d replaces no file
        // of theirs.
        {"their answer file", "-s " + quote(their_answers) + " " + own_temp,
         refusal("the answer file " + their_answers + " is refused: user 4242 owns " + their_answers), 2},
        {"their answer file, in an uninstall", "-s " + quote(their_answers) + " --KEST_MODE uninstall " + own_temp,
         refusal("the answer file " + their_answers + " is refused: user 4242 owns " + their_answers), 2},
        {"root's answer file in their folder", "-s " + quote(theirs + "/in-their-folder.cfg") + " " + own_temp,
         refusal("the answer file " + theirs + "/in-their-folder.cfg is refused: " + owned), 2},
        {"-d at their file", "-s good.cfg -d " + quote(their_record) + " " + own_temp,
         refusal("the answer file " + their_record + " is refused: user 4242 owns " + their_record), 4},
        {"-d at their link", "-s good.cfg -d " + quote(their_link) + " " + own_temp,
         refusal("the answer file " + their_link + " is refused: user 4242 owns " + their_link), 4},
        {"-d in their folder", "-s good.cfg -d " + quote(theirs + "/answers.cfg") + " " + own_temp,
         refusal("the answer file's folder " + theirs + " is refused: " + owned), 4},
        {"-d a new file in a sticky folder", "-s good.cfg -d " + quote(shared + "/own/answers.cfg") + " " + own_temp,
         "", 0},
        // Relative names lie in the working folder, and take the same road from there.
        {"a relative answer file in their working folder", "-s in-their-folder.cfg " + own_temp,
         refusal("the answer file " + theirs + "/in-their-folder.cfg is refused: " + owned), 2, statistics, theirs},
        {"a relative TEMP_FOLDER in their working folder", "-s " + quote(pkg.dir.file("good.cfg")) + " --TEMP_FOLDER kroot",
         " is refused: " + owned, 2, statistics, theirs},
        {"a relative download_dir in their working folder",
         "-s " + quote(pkg.dir.file("good.cfg")) + " --download_dir dl " + own_temp,
         refusal("the download folder " + theirs + "/dl is refused: " + owned), 2, statistics, theirs},
        {"-d a relative file in their working folder", "-s " + quote(pkg.dir.file("good.cfg")) + " -d answers.cfg " + own_temp,
         refusal("the answer file's folder " + theirs + " is refused: " + owned), 4, statistics, theirs},
        // Help shows the package's text, whatever the folders, and touches none of them.
        {"help, TMPDIR their folder", "--help", "", 0, "TMPDIR=" + quote(theirs) + " " + statistics},
        {"help, HOME their folder", "--help " + own_temp, "", 0, "HOME=" + quote(theirs) + " " + statistics},
        {"help, TEMP_FOLDER their folder", "--help --TEMP_FOLDER " + quote(theirs), "", 0},
        {"help, -d at their file", "--help -d " + quote(their_record), "", 0},
        // Their files at the log's documented names: root's log goes elsewhere, and the screen says where.
        {"their files at the log's names", "--tmp_dir " + quote(logs) + " --TEMP_FOLDER " + quote(logs + "/ktf"),
         "cannot be used: it belongs to user 4242; the log is " + pkg.dir.file("install.log") + "\n", 0},
        // Kept by sudo -E or su -c, the caller's variables reach none of the libraries the engine
        // loads either: the TLS library that the transfer library starts loads no module of
        // theirs, and writes no key log where they say.
        {"the caller's TLS configuration", "-s channel.cfg " + own_temp, "", 0,
         "OPENSSL_CONF=" + quote(theirs + "/openssl.cnf") + " " + statistics},
        {"the caller's TLS key log", "-s channel.cfg " + own_temp, "", 0,
         "SSLKEYLOGFILE=" + quote(victim + "/nologin") + " " + statistics},
        // A variable the engine reads by name comes in inert: a message that names the display's
        // file runs nothing of it.
        {"the caller's display file", "-s display.cfg " + own_temp, "", 0,
         "XDG_SESSION_TYPE=x11 XAUTHORITY=" + quote("/tmp/x$(" + evil + ")") + " " + statistics},
    };
    if (acls) {
        cases.push_back({"TEMP_FOLDER below a folder whose ACL lets them write", "--TEMP_FOLDER " + quote(acl + "/kroot"),
                         refusal("the log folder " + acl + " is refused: user 4242 can write " + acl), 2});
        cases.push_back({"an answer file whose ACL lets them write", "-s " + quote(open_answers) + " " + own_temp,
                         refusal("the answer file " + open_answers + " is refused: user 4242 can write " + acl), 2});
    }
    // A hand-over file of theirs in the shared folders is theirs: no run of root's made it.
    const std::string handover = shared + "/morva.kest.root.env_file";
    write_file(handover, "ANSWER#theirs\n");
    ASSERT_EQ(chown(handover.c_str(), 4242, 4242), 0);
    const testsupport::Tree victim_before = testsupport::snapshot(victim, false);
    const testsupport::Tree theirs_before = testsupport::snapshot(theirs, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int code = pkg.run(c.options.rfind("-s ", 0) == 0 ? c.options : "-s good.cfg " + c.options, c.env, c.cwd);
        EXPECT_EQ(code, c.code) << pkg.err();
        if (c.screen.empty())
            EXPECT_EQ(pkg.err(), "");
        else
            EXPECT_TRUE(contains(pkg.err(), c.screen)) << pkg.err();
        // A refusal at the start is the one line the screen has.
        if (c.code == 4) {
            EXPECT_EQ(pkg.out() + pkg.err(), c.screen);
        }
        EXPECT_EQ(testsupport::tree_diff(victim_before, testsupport::snapshot(victim, false)), "");
        EXPECT_EQ(testsupport::tree_diff(theirs_before, testsupport::snapshot(theirs, false)), "");
        EXPECT_EQ(read_file(handover), "ANSWER#theirs\n");
    }
    EXPECT_TRUE(contains(read_file(pkg.dir.file("systmp/install.log")), "the log folder " + theirs + " is refused"))
        << "the log root kept in its own folder";
    EXPECT_FALSE(file_exists_at(pwned)) << read_file(pwned);
    EXPECT_EQ(read_file(their_record), "theirs\n");
    EXPECT_EQ(read_file(shared + "/own/answers.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=/opt/x\n");
    if (!acls)
        GTEST_SKIP() << "the file system keeps no ACLs: the ACL case was left out";
}

TEST(MainProgram, APackageWithoutAUsableSequenceEndsWithAnError)
{
    struct Case {
        const char* what;
        std::string sequence_ini;
        int exit_code;
    };
    std::string over_limit = "<a/>";
    for (int i = 0; i < 100; ++i)
        over_limit += "<a/>"; // more top-level elements than the reader takes
    const Case cases[] = {
        {"a missing document", "main:missing.xml:\n", 2},
        {"a broken document", "main:broken.xml:\n", 2},
        {"a document over the reader's limits", "main:huge.xml:\n", 2},
        {"a missing candidate before a good one", "first:missing.xml:\nsecond:main.xml:\n", 0},
    };
    for (const Case& c : cases) {
        TempDir db;
        auto files = Package::standard_files(db.path());
        files["sequence.ini"] = c.sequence_ini;
        files["broken.xml"] = "<sequence><module id=\"start\" file=";
        files["huge.xml"] = over_limit;
        Package pkg(files);
        write_file(pkg.dir.file("good.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=/opt/x\n");
        EXPECT_EQ(pkg.run("-s good.cfg -t " + quote(pkg.dir.file("tmp"))), c.exit_code) << c.what << pkg.err();
        const std::string log = read_file(pkg.dir.file("install.log"));
        EXPECT_TRUE(contains(log, "Exit code is " + std::to_string(c.exit_code))) << c.what << ": the clean-up ran";
        EXPECT_EQ(contains(pkg.err(), "no sequence document of the package could be loaded"), c.exit_code == 2)
            << c.what << pkg.err();
    }
}

namespace {

// The value of LI_<name> in a strings export ('' quoting, ' written as '\''); "<absent>" without one.
std::string exported(const std::string& text, const std::string& name)
{
    const std::string key = "LI_" + name + "='";
    size_t at = text.find(key);
    if (at == std::string::npos || (at > 0 && text[at - 1] != '\n'))
        return "<absent>";
    std::string value;
    for (size_t i = at + key.size(); i < text.size(); ++i) {
        if (text.compare(i, 4, "'\\''") == 0) {
            value += '\'';
            i += 3;
        } else if (text[i] == '\'') {
            break;
        } else {
            value += text[i];
        }
    }
    return value;
}

// The engine's user name, as the running marker's name holds it.
std::string engine_user()
{
    const passwd* pw = getpwuid(geteuid());
    return pw && pw->pw_name ? pw->pw_name : "";
}

} // namespace

// What the end of a run leaves, by kind of run: the temporary folder, the "kest" folder of the
// download folder, the running marker, the component-upgrade record's folder (the package installs
// no component, so no run writes a record of a last installation) and the emptied folders below
// the installation folder.
TEST(MainProgram, CleanUpOutcomesByRun)
{
    TempDir db;
    Package pkg(Package::standard_files(db.path()));
    const std::string work = pkg.dir.file("tmp/work");
    const std::string downloads = pkg.dir.file("dl");
    const std::string marker = pkg.dir.file("tmp/morva.kest." + engine_user() + ".running.marker");
    const std::string records = db.file("component_upgrade");
    const std::string inst = pkg.dir.file("inst");
    struct Case {
        const char* run;
        const char* answers; // silent file lines besides the licence and the folder
        const char* options;
        bool temp_kept, downloads_kept, marker_kept, record_made, subfolders_kept;
    };
    const Case cases[] = {
        {"plain install", "", "", false, false, false, false, true},
        {"__keep_temp__", "__keep_temp__=1\n", "", true, true, false, false, true},
        {"another installer present", "INSTALLER_PRESENT=yes\n", "", false, false, true, false, true},
        {"modify", "", "--KEST_MODE modify", false, true, false, false, true},
        {"repair", "", "--KEST_MODE repair", false, true, false, false, true},
        // The installer data folder is then TEMP_FOLDER, so nothing outside the test is touched.
        {"FULL_UNINSTALL", "FULL_UNINSTALL=yes\nKEST_PLATFORM=Other\nKEST_INSTALL_SUBDIR=a/b\n", "", false, false, false,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.run);
        ASSERT_EQ(run_shell("rm -rf " + quote(work) + " " + quote(records) + " " + quote(inst) + " && mkdir -p " +
                            quote(downloads + "/kest") + " " + quote(inst + "/a/b")),
                  0);
        write_file(marker, "");
        write_file(pkg.dir.file("answers.cfg"),
                   "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + inst + "\n" + std::string(c.answers));
        EXPECT_EQ(pkg.run("-s answers.cfg --download_dir " + quote(downloads) + " " + pkg.temp_options() + " " +
                          c.options),
                  0)
            << pkg.out() << pkg.err();
        EXPECT_EQ(file_exists_at(work), c.temp_kept) << "TEMP_FOLDER";
        EXPECT_EQ(file_exists_at(downloads + "/kest"), c.downloads_kept) << "the download folder's kest";
        EXPECT_EQ(file_exists_at(marker), c.marker_kept) << "the running marker";
        EXPECT_EQ(file_exists_at(records), c.record_made) << "the component-upgrade record's folder";
        EXPECT_EQ(file_exists_at(inst + "/a"), c.subfolders_kept) << "the emptied installation subfolders";
    }

    // What the run did not make stays: a file in the download folder's kest, another user's marker.
    ASSERT_EQ(run_shell("mkdir -p " + quote(downloads + "/kest")), 0);
    write_file(downloads + "/kest/before", "x");
    write_file(pkg.dir.file("answers.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + inst + "\n");
    write_file(marker, "");
    if (geteuid() == 0) {
        ASSERT_EQ(chown(marker.c_str(), 4242, 4242), 0);
    }
    EXPECT_EQ(pkg.run("-s answers.cfg --download_dir " + quote(downloads) + " " + pkg.temp_options()), 0) << pkg.err();
    EXPECT_EQ(read_file(downloads + "/kest/before"), "x");
    EXPECT_EQ(file_exists_at(marker), geteuid() == 0) << "another user's running marker";
}

// The defaults the start-up gives the main session, seen through the strings export.
TEST(MainProgram, StartUpDefaults)
{
    TempDir db;
    Package pkg(Package::standard_files(db.path()));
    const std::string home = pkg.dir.file("home");
    const std::string locations = geteuid() == 0 ? ";/opt/morva/.kest" : ";" + home + ";" + home + "/morva;" + home + "/morva/.kest";
    struct Case {
        const char* what;
        std::string options;
        std::string environment; // LANG and LC_CTYPE are empty unless given here
        std::map<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"no options", "", "",
         {{"KEST_MODE", "install"}, {"KEST_UNINSTALLER", "uninstall.sh"}, {"KEST_INSTALLER_NAME", "install.sh"},
          {"KEST_UNINSTALLER_NAME", "uninstall.sh"}, {"KEST_PLATFORM", "Linux"}, {"LOCATIONS_TO_CHECK", locations},
          {"KEST_DOWNLOAD_DIR_DEFAULT", "<absent>"}, {"LANG", "default"}, {"KEST_SHELL", "bash"},
          {"silent", "<absent>"}}},
        {"a mode and a language given", "--KEST_MODE uninstall --lang de_DE", "LANG=fr_FR.UTF-8",
         {{"KEST_MODE", "uninstall"}, {"LANG", "de_DE"}}},
        {"language from LANG", "", "LANG=fr_FR.UTF-8 LC_CTYPE=it_IT", {{"LANG", "fr_FR.UTF-8"}}},
        {"language from LC_CTYPE", "", "LANG= LC_CTYPE=it_IT", {{"LANG", "it_IT"}}},
        {"download folder", "--download_dir " + quote(pkg.dir.file("dl")), "",
         {{"KEST_DOWNLOAD_DIR_DEFAULT", pkg.dir.file("dl")}}},
        {"download list", "--download_list list.xml --KEST_MODE uninstall", "",
         {{"KEST_MODE", "install"}, {"CONTINUE_WITH_OPTIONAL_ERROR", "yes"}, {"ACCEPT_EULA", "accept"},
          {"silent", pkg.dir.file("empty")}}},
    };
    mkdir(pkg.dir.file("dl").c_str(), 0755);
    const std::string strings = pkg.dir.file("strings.sh");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(strings.c_str());
        EXPECT_EQ(pkg.run(pkg.temp_options() + " " + c.options + " --__get_string__ " + quote(strings),
                          "LANG= LC_CTYPE= HOME=" + quote(home) + " MORVA_STATISTICS_DISABLE=1 " + c.environment),
                  0)
            << pkg.out() << pkg.err();
        const std::string text = read_file(strings);
        for (const auto& [name, value] : c.expected)
            EXPECT_EQ(exported(text, name), value) << name;
        const std::string output = exported(text, "SCRIPT_OUTPUT_FILE");
        EXPECT_EQ(output.rfind(pkg.dir.file("tmp/work/install_progress_"), 0), 0u) << output;
    }
}

// Environment values become properties in the inert form of all outside text: the strings export,
// which expands every property with its commands, runs neither a command that one value holds
// (DISPLAY and TERM pass through sudo) nor one that two values make across a re-expansion. A "$"
// that could open neither stays.
TEST(MainProgram, EnvironmentValuesComeInInert)
{
    TempDir db;
    Package pkg(Package::standard_files(db.path()));
    const std::string strings = pkg.dir.file("strings.sh");
    const std::string ran = pkg.dir.file("ran");
    const std::string home = pkg.dir.file("home");
    const std::string env = "MORVA_STATISTICS_DISABLE=1 DISPLAY=" + quote("$(touch " + ran + ")") + " TERM=" +
                            quote("`touch " + ran + "`") + " HOME=" + quote(home + "/$${OSTYPE}") +
                            " OSTYPE=" + quote("(touch " + ran + ")") + " XAUTHORITY=" + quote("/home/u/.X$auth");
    EXPECT_EQ(pkg.run("-t " + quote(pkg.dir.file("tmp")) + " --__get_string__ " + quote(strings), env), 0) << pkg.err();
    EXPECT_FALSE(file_exists_at(ran)) << "a command from the environment ran";
    const std::string text = read_file(strings);
    const std::string dollar = "\xEF\xBC\x84", backquote = "\xEF\xBD\x80";
    EXPECT_EQ(exported(text, "DISPLAY"), dollar + "(touch " + ran + ")");
    EXPECT_EQ(exported(text, "TERM"), backquote + "touch " + ran + backquote);
    EXPECT_EQ(exported(text, "HOME"), home + "/$" + dollar + "{OSTYPE}");
    EXPECT_EQ(exported(text, "OSTYPE"), "(touch " + ran + ")");
    EXPECT_EQ(exported(text, "XAUTHORITY"), "/home/u/.X$auth") << "other values are taken as they are";
    EXPECT_TRUE(contains(read_file(pkg.dir.file("install.log")), "env_inert_text: environment variable HOME \""));
}

// Started with SIGCHLD ignored, as a parent may leave it, the engine sets it back to its default
// before anything else: its children are its own to wait for, and a shell plug-in reads back what
// its script exports (here the exit code, 3 when the engine no longer ignores SIGCHLD).
TEST(MainProgram, StartedWithSigchldIgnored)
{
    TempDir db;
    auto files = Package::standard_files(db.path());
    files["start.xml"] = "<module>\n  <behavior>\n    <action id=\"begin\" type=\"plugin_bash\" file=\"probe.sh\" "
                         "component=\"_internal_\" func=\"probe\"/>\n  </behavior>\n</module>\n";
    files["probe.sh"] = "probe() {\n"
                        "    local mask\n"
                        "    mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$PPID/status)\n"
                        "    if (( 0x$mask & 0x10000 )); then export LI_KEST_EXIT_CODE=5; else export LI_KEST_EXIT_CODE=3; fi\n"
                        "}\n";
    Package pkg(files);
    write_file(pkg.dir.file("good.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=/opt/x\n");
    const std::string engine = pkg.engine(), tmp = pkg.dir.file("tmp"), systmp = pkg.dir.file("systmp");
    const std::string out = pkg.dir.file("out.txt"), err = pkg.dir.file("err.txt");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in_fd = open("/dev/null", O_RDONLY);
        if (out_fd < 0 || err_fd < 0 || in_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 || dup2(in_fd, 0) < 0 ||
            chdir(pkg.dir.path().c_str()) != 0)
            _exit(126);
        setenv("PWD", pkg.dir.path().c_str(), 1);
        setenv("TMPDIR", systmp.c_str(), 1);
        setenv("MORVA_STATISTICS_DISABLE", "1", 1);
        signal(SIGCHLD, SIG_IGN);
        execl(engine.c_str(), engine.c_str(), "-s", "good.cfg", "-t", tmp.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << pkg.out() << pkg.err() << read_file(pkg.dir.file("install.log"));
}

// The paths of the option post-processing that end or change a run.
TEST(MainProgram, OptionPathsOfThePostProcessing)
{
    TempDir db;
    Package pkg(Package::standard_files(db.path()));
    write_file(pkg.dir.file("good.cfg"), "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=/opt/x\n");
    write_file(pkg.dir.file("to_install.cfg"), "KEST_MODE=install\nCHECK_FOR_UPDATES_MODE=yes\n");
    write_file(pkg.dir.file("readonly.cfg"), "");
    chmod(pkg.dir.file("readonly.cfg").c_str(), 0444);
    // Root may write any file: a user namespace takes that right away from the run that needs it.
    const bool root = geteuid() == 0;
    const bool can_drop = !root || run_shell("unshare -U true 2>/dev/null") == 0;
    const std::string as_user = root ? "unshare -U " : "";
    const std::string strings = pkg.dir.file("strings.sh");
    struct Case {
        const char* what;
        std::string options;
        std::string prefix;
        int code;
        const char* printed;
        std::map<std::string, std::string> expected; // in the strings export of a run that goes on
    };
    const Case cases[] = {
        {"components listed in install mode", "--list_components listing.txt", "", 0, "",
         {{"list_components", "true"}, {"silent", pkg.dir.file("listing.txt")}, {"user_mode", "yes"},
          {"download_only", "yes"}, {"cli", "<absent>"}, {"KEST_PREREQ_DISABLE", "yes"}}},
        {"offline mode", "-s good.cfg --offline_mode", "", 0, "", {{"KEST_OFFLINE_REQUSTED", "yes"}}},
        {"an update check may turn an uninstall into an install", "-s to_install.cfg --KEST_MODE uninstall", "", 0,
         "", {{"KEST_MODE", "install"}}},
        {"answer file that cannot be written", "-s good.cfg -d readonly.cfg", as_user, 4,
         "Error: Can not open readonly.cfg file\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.prefix.empty() && !can_drop) {
            std::printf("note: root without user namespaces here, the unwritable answer file is not tried\n");
            continue;
        }
        unlink(strings.c_str());
        EXPECT_EQ(pkg.run(pkg.temp_options() + " " + c.options + " --__get_string__ " + quote(strings),
                          "MORVA_STATISTICS_DISABLE=1 " + c.prefix),
                  c.code)
            << pkg.out() << pkg.err();
        EXPECT_TRUE(contains(pkg.out(), c.printed)) << pkg.out();
        const std::string text = c.code == 0 ? read_file(strings) : "";
        for (const auto& [name, value] : c.expected)
            EXPECT_EQ(exported(text, name), value) << name;
    }
}
