// contents_msi: the "msi" kind. Packages of this kind belong to another platform: every install and
// removal reports success without touching the disk, and the provider never lists a package.
#pragma once

#include <string>
#include <vector>

#include "contents.h"

class ContentsProviderMsi : public ContentsProvider {
public:
    ContentsProviderMsi();

    // The base lookup on the name alone.
    ContentsItem* findItem(std::string name, std::string file, std::string version) override;
    int installFile(std::string file, std::string dir, std::string name) override;
    int uninstallFile(const std::string& name, const std::string& file, const std::string& third) override;
    int registerFiles(std::string pattern) override;
    int registerAllFiles() override;
    int reinitContents() override;
    // The item's m_name.
    std::string coexId(int index) override;
    // Always false.
    bool coexMatch(int index, std::string pattern, int mode) override;
    std::vector<std::string> getItemContent(ContentsItem* item) override;
    std::string getErrorDescription() override;
    std::string getDBDir() override;

    // "" for every product code.
    std::string getProductCode(std::string code);
    void setErrorDescription(std::string text);

    std::string m_errorDescription;
};
