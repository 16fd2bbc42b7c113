// A provider library for the install and uninstall tests, kind "scripted", that behaves like the
// tgz kind: a package file is text, one relative path per line ("dir/" for a directory), and
// installFile creates those entries under the install directory before it "runs POSTIN". The tests
// choose the outcome through properties of the session, <name> being the product code passed in:
//   SCRIPTED_POSTIN_<name>           POSTIN's exit status; non-zero makes installFile return -1
//   SCRIPTED_INSTALL_CODE_<name>     when defined, the code installFile returns instead
//   SCRIPTED_DESCRIPTION_<name>      when defined, installFile sets INSTALLATION_ERROR_DESCRIPTION
//   SCRIPTED_ERROR_<name>            what getErrorDescription gives after installFile (else "")
//   SCRIPTED_UNINSTALL_CODE_<name>   the code uninstallFile returns (the entries go anyway)
//   SCRIPTED_STATE                   a file that outlives the session: installFile and uninstallFile
//                                    keep "<name>:<file>:<location>" lines of the installed packages
//                                    there, and registerFiles reads them back, as a later run of the
//                                    engine finds what an earlier one installed
// Every call is appended to SCRIPTED_JOURNAL (";"-separated "install <name>" / "uninstall <name>",
// the latter with " (changed config files stay)" while a ConfigFilesStay lives).
// A package it does not know uninstalls with 0 and changes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "contents.h"
#include "contents_files.h"
#include "env.h"

namespace {

class ScriptedProvider : public ContentsProvider {
public:
    ScriptedProvider() { m_type = "scripted"; }
    ~ScriptedProvider() override
    {
        for (ContentsItem* item : m_contents)
            delete item;
    }

    int installFile(std::string file, std::string dir, std::string name) override
    {
        env_cat_string(m_session, "SCRIPTED_JOURNAL", "install " + name, ";");
        std::vector<std::string>& entries = m_entries[name];
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (line.empty())
                continue;
            const std::string target = dir + "/" + line;
            if (line.back() == '/')
                ::mkdir(target.c_str(), 0755);
            else
                std::ofstream(target) << name << "\n";
            entries.push_back(target);
        }
        if (!find(name)) {
            auto* item = new ContentsItem();
            item->m_name = name;
            item->m_file = file.substr(file.find_last_of('/') + 1);
            item->m_location = dir;
            m_contents.push_back(item);
            saveState();
        }
        m_error = env_get_string(m_session, "SCRIPTED_ERROR_" + name);
        if (env_exists(m_session, "SCRIPTED_DESCRIPTION_" + name))
            env_set_string(m_session, "INSTALLATION_ERROR_DESCRIPTION",
                           env_get_string(m_session, "SCRIPTED_DESCRIPTION_" + name));
        if (env_exists(m_session, "SCRIPTED_INSTALL_CODE_" + name))
            return std::atoi(env_get_string(m_session, "SCRIPTED_INSTALL_CODE_" + name).c_str());
        return std::atoi(env_get_string(m_session, "SCRIPTED_POSTIN_" + name).c_str()) != 0 ? -1 : 0;
    }

    int uninstallFile(const std::string& name, const std::string&, const std::string&) override
    {
        // A removal that an install follows leaves changed %config files where they are.
        const std::string stay = ConfigFilesStay::active() ? " (changed config files stay)" : "";
        env_cat_string(m_session, "SCRIPTED_JOURNAL", "uninstall " + name + stay, ";");
        ContentsItem* item = find(name);
        if (!item)
            return 0;
        std::vector<std::string>& entries = m_entries[name];
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (::unlink(it->c_str()) != 0)
                ::rmdir(it->c_str());
        m_entries.erase(name);
        for (auto it = m_contents.begin(); it != m_contents.end(); ++it)
            if (*it == item) {
                m_contents.erase(it);
                break;
            }
        delete item;
        saveState();
        return std::atoi(env_get_string(m_session, "SCRIPTED_UNINSTALL_CODE_" + name).c_str());
    }

    int registerFiles(std::string) override
    {
        const std::string state = env_get_string(m_session, "SCRIPTED_STATE");
        if (state.empty())
            return 0;
        std::ifstream in(state);
        for (std::string line; std::getline(in, line);) {
            const size_t first = line.find(':');
            const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
            if (second == std::string::npos || find(line.substr(0, first)))
                continue;
            auto* item = new ContentsItem();
            item->m_name = line.substr(0, first);
            item->m_file = line.substr(first + 1, second - first - 1);
            item->m_location = line.substr(second + 1);
            m_contents.push_back(item);
        }
        return 0;
    }
    int registerAllFiles() override { return 0; }
    int reinitContents() override { return 0; }
    std::string coexId(int index) override { return m_contents[index]->m_file; }
    std::vector<std::string> getItemContent(ContentsItem* item) override
    {
        return item ? m_entries[item->m_name] : std::vector<std::string>();
    }
    std::string getErrorDescription() override { return m_error; }
    std::string getDBDir() override { return std::string(); }

private:
    void saveState()
    {
        const std::string state = env_get_string(m_session, "SCRIPTED_STATE");
        if (state.empty())
            return;
        std::ofstream out(state, std::ios::trunc);
        for (ContentsItem* item : m_contents)
            out << item->m_name << ":" << item->m_file << ":" << item->m_location << "\n";
    }

    ContentsItem* find(const std::string& name)
    {
        for (ContentsItem* item : m_contents)
            if (item->m_name == name)
                return item;
        return nullptr;
    }

    std::map<std::string, std::vector<std::string>> m_entries;
    std::string m_error;
};

} // namespace

extern "C" ContentsProvider* create()
{
    return new ScriptedProvider();
}
