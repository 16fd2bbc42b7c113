// Architecture twins: which twin is shown for the architectures chosen, how the selection moves to
// the twin that becomes visible, and the first values of the choice by mode, machine and the
// installed twins.
#include <gtest/gtest.h>
#include <sys/personality.h>

#include <string>

#include "model_fixture.h"
#include "process.h"

namespace {

bool host_is_64bit()
{
    const std::string arch = get_arch();
    return arch == "x86_64" || arch == "amd64";
}

// Runs `body` with the machine reporting a 32-bit hardware name (as on a 32-bit kernel).
template <typename F>
void as_32bit_machine(F&& body)
{
    const int previous = personality(0xffffffff);
    personality(PER_LINUX32);
    body();
    personality(static_cast<unsigned long>(previous));
}

class ArchitectureTest : public ModelFixture {
protected:
    // One product: the twins core32/core64 (each needing its own lib twin), lib64/lib32, the
    // unpaired only64 and only32, and plain without a group.
    void twins()
    {
        product(1, {{"core32", "1.7"}, {"core64", "1.6"}, {"only64"}, {"only32"}, {"plain"}, {"lib64"}, {"lib32"}});
        for (const char* abbr : {"core32", "only32", "lib32"})
            c(abbr)->m_platform = "QX32";
        for (const char* abbr : {"core64", "only64", "lib64"})
            c(abbr)->m_platform = "MORVA64";
        c("core32")->m_arch_group = c("core64")->m_arch_group = "Core";
        c("lib32")->m_arch_group = c("lib64")->m_arch_group = "Lib";
        c("only64")->m_arch_group = "Only64";
        c("only32")->m_arch_group = "Only32";
        tsd().configure();
    }

    void choose(const char* now32, const char* now64)
    {
        set("ARCH_32_SELECTED", now32);
        set("ARCH_64_SELECTED", now64);
    }

    // The abbreviations of the invisible direct components, in order.
    std::string hidden()
    {
        std::string out;
        for (Component* direct : tsd().products()[0]->m_subcomponents)
            if (direct->m_invisible != 0)
                out += (out.empty() ? "" : " ") + direct->m_abbr;
        return out;
    }
};

TEST_F(ArchitectureTest, OneTwinOfEachGroupIsShown)
{
    twins();
    c("plain")->m_invisible = 1;  // not grouped: left alone

    // 32-bit only: the 64-bit twins go, the unpaired 64-bit component too (its selection kept).
    choose("1", "0");
    preselect({"core32", "only64", "lib32"});
    ASSERT_EQ(tsd().architectureConfiguration(), 0);
    EXPECT_EQ(hidden(), "core64 only64 plain lib64");
    EXPECT_EQ(c("only64")->m_saved_selected, 1);
    EXPECT_EQ(get("ARCH_32_SELECTED_OLD"), "1");
    EXPECT_EQ(get("ARCH_64_SELECTED_OLD"), "0");
    EXPECT_EQ(selected(), "core32 only64 lib32") << "nothing chosen before: the selection stays";
    EXPECT_TRUE(logged("kest_architecture_configuration: invisible architecture is MORVA64"));
    EXPECT_TRUE(logged("kest_architecture_configuration: Hiding component for different architecture: core64"));
    EXPECT_TRUE(logged("kest_architecture_configuration: invisibility for unpaired component 'only64' is 1."));

    // Both: the 32-bit twins are the hidden ones; an unpaired 32-bit component stays.
    choose("1", "1");
    ASSERT_EQ(tsd().architectureConfiguration(), 0);
    EXPECT_EQ(hidden(), "core32 plain lib32");

    // Back to 32-bit only: the visibility follows, no selection moves.
    choose("1", "0");
    const std::string before = selected();
    ASSERT_EQ(tsd().architectureConfiguration(), 0);
    EXPECT_EQ(hidden(), "core64 only64 plain lib64");
    EXPECT_EQ(selected(), before);

    // Neither: nothing changes, the previous choice included.
    choose("0", "");
    ASSERT_EQ(tsd().architectureConfiguration(), 0);
    EXPECT_EQ(hidden(), "core64 only64 plain lib64");
    EXPECT_EQ(get("ARCH_32_SELECTED_OLD"), "1");
    EXPECT_TRUE(logged("both architectures are unselected do not update old selection variables."));

    // A skipped component keeps whatever visibility it had.
    c("lib64")->m_condition = "1 = 2";
    c("lib64")->m_invisible = 7;
    choose("1", "1");
    ASSERT_EQ(tsd().architectureConfiguration(), 0);
    EXPECT_EQ(c("lib64")->m_invisible, 7);

    EXPECT_EQ(kest_architecture_configuration(nullptr), -1);
    EXPECT_EQ(kest_architecture_configuration(session.get()), 0);
}

// When the choice grows from one architecture to the other, the twin that becomes visible takes
// the selection over with its dependencies (or, to both after 64-bit only, the 32-bit twin follows
// the 64-bit one); other changes move nothing.
TEST_F(ArchitectureTest, SelectionMovesToTheTwinThatBecomesVisible)
{
    struct Case {
        const char* name;
        const char* old32;
        const char* old64;
        const char* now32;
        const char* now64;
        std::vector<const char*> before;
        const char* after;
    };
    const Case cases[] = {
        {"32 to both", "1", "0", "1", "1", {"core32", "lib32"}, "core32 core64 lib64 lib32"},
        {"32 to 64", "1", "0", "0", "1", {"core32", "lib32"}, "core32 core64 lib64 lib32"},
        {"32 to 64, twin unselected", "1", "0", "0", "1", {"core64", "lib64", "lib32"}, "lib64 lib32"},
        {"64 to 32", "0", "1", "1", "0", {"core64", "lib64"}, "core32 core64 lib64 lib32"},
        {"64 to both", "0", "1", "1", "1", {"core64", "lib64"}, "core32 core64 lib64 lib32"},
        {"both to 32", "1", "1", "1", "0", {"core64", "lib64"}, "core64 lib64"},
        {"unchanged", "1", "0", "1", "0", {"core64"}, "core64"},
    };
    twins();
    for (const Case& k : cases) {
        set("ARCH_32_SELECTED_OLD", k.old32);
        set("ARCH_64_SELECTED_OLD", k.old64);
        choose(k.now32, k.now64);
        preselect(k.before);
        ASSERT_EQ(tsd().architectureConfiguration(), 0) << k.name;
        EXPECT_EQ(selected(), k.after) << k.name;
        EXPECT_EQ(get("ARCH_32_SELECTED_OLD"), k.now32) << k.name;
        EXPECT_EQ(get("ARCH_64_SELECTED_OLD"), k.now64) << k.name;
    }

    // An unpaired 64-bit component hidden under 32-bit only gets its selection back once the
    // 64-bit builds are chosen again.
    set("ARCH_32_SELECTED_OLD", "1");
    set("ARCH_64_SELECTED_OLD", "0");
    choose("1", "0");
    preselect({"only64"});
    ASSERT_EQ(tsd().architectureConfiguration(), 0);
    c("only64")->setSelected(false, false);  // the invisible pass drops it meanwhile
    choose("1", "1");
    ASSERT_EQ(tsd().architectureConfiguration(), 0);
    EXPECT_EQ(selected(), "only64");
    EXPECT_EQ(c("only64")->m_saved_selected, -1);
    EXPECT_TRUE(logged("kest_architecture_configuration: change core64 selection to 1"));
}

// The first values of the choice: by mode, by the installed twins and by the machine.
TEST_F(ArchitectureTest, FirstChoiceByModeMachineAndInstalledTwins)
{
    if (!host_is_64bit())
        GTEST_SKIP() << "needs a 64-bit host";
    struct Case {
        const char* name;
        const char* mode;
        bool machine32;
        bool grouped;
        const char* installed;   // abbreviation of an installed component, or ""
        const char* preset32;    // ARCH_32_SELECTED before, null for unset
        bool download_only;
        const char* arch32;      // "-" for unset
        const char* arch64;
        const char* disabled;    // ARCH_SELECTION_DISABLED, "-" for unset
        bool configured;         // the architecture configuration ran (the OLD values exist)
    };
    const Case cases[] = {
        {"fresh install", "install", false, true, "", nullptr, false, "1", "1", "-", true},
        {"install, 32-bit machine", "install", true, true, "", nullptr, false, "1", "1", "1", true},
        {"download only, 32-bit machine", "install", true, true, "", nullptr, true, "1", "1", "-", true},
        {"modify, 64-bit twin installed", "modify", false, true, "core64", nullptr, false, "-", "1", "-", true},
        {"modify, nothing installed", "modify", false, true, "", nullptr, false, "1", "1", "-", true},
        {"modify, nothing installed, 32-bit", "modify", true, true, "", nullptr, false, "1", "-", "1", true},
        {"a value given", "install", false, true, "", "0", false, "0", "-", "-", false},
        {"no group", "install", false, false, "", nullptr, false, "1", "1", "1", true},
        {"uninstall", "uninstall", false, true, "core32", nullptr, false, "1", "-", "1", false},
        {"uninstall, nothing installed", "uninstall", false, true, "", nullptr, false, "-", "-", "1", false},
        {"repair", "repair", false, true, "lib64", nullptr, false, "-", "1", "1", false},
    };
    for (const Case& k : cases) {
        clear_model({"ARCH_32_SELECTED", "ARCH_64_SELECTED", "ARCH_32_SELECTED_OLD", "ARCH_64_SELECTED_OLD",
                     "ARCH_SELECTION_DISABLED", "SYS_ARCH_STRING", "download_only"});
        if (k.grouped) {
            twins();
        } else {
            product(1, {{"plain"}});
            tsd().configure();
        }
        if (*k.installed)
            c(k.installed)->setInstalled(true);
        set("KEST_MODE", k.mode);
        set("arch_32_text", "32-bit ($(echo i686))");
        set("arch_64_text", "64-bit");
        if (k.preset32)
            set("ARCH_32_SELECTED", k.preset32);
        if (k.download_only)
            set("download_only", "");
        if (k.machine32)
            as_32bit_machine([&] { EXPECT_EQ(kest_init_architecture_configuration(session.get()), 0) << k.name; });
        else
            EXPECT_EQ(kest_init_architecture_configuration(session.get()), 0) << k.name;
        auto value = [&](const char* name) { return env_exists(session.get(), name) ? get(name) : std::string("-"); };
        EXPECT_EQ(value("ARCH_32_SELECTED"), k.arch32) << k.name;
        EXPECT_EQ(value("ARCH_64_SELECTED"), k.arch64) << k.name;
        EXPECT_EQ(value("ARCH_SELECTION_DISABLED"), k.disabled) << k.name;
        EXPECT_EQ(env_exists(session.get(), "ARCH_32_SELECTED_OLD"), k.configured) << k.name;
        EXPECT_EQ(get("SYS_ARCH_STRING"), k.machine32 ? "32-bit (i686)" : "64-bit") << k.name;
    }
    EXPECT_EQ(kest_init_architecture_configuration(nullptr), -1);
}

} // namespace
