// contents_msi: the "msi" kind (see contents_msi.h).
#include "contents_msi.h"

// Answers the provider calls of a kind that has nothing to do here: installs, removals and
// registrations return 0 at once, and the queries of content, folder and product code give empty
// results. No method here adds an item to the list. The one piece of state is the error text,
// which setErrorDescription stores and getErrorDescription returns; the operations themselves
// leave it alone.
ContentsProviderMsi::ContentsProviderMsi()
{
    m_type = "msi";
}

ContentsItem* ContentsProviderMsi::findItem(std::string name, std::string, std::string)
{
    return ContentsProvider::findItem(name, std::string(), std::string());
}

int ContentsProviderMsi::installFile(std::string, std::string, std::string)
{
    return 0;
}

int ContentsProviderMsi::uninstallFile(const std::string&, const std::string&, const std::string&)
{
    return 0;
}

int ContentsProviderMsi::registerFiles(std::string)
{
    return 0;
}

int ContentsProviderMsi::registerAllFiles()
{
    return registerFiles(std::string());
}

int ContentsProviderMsi::reinitContents()
{
    return 0;
}

std::string ContentsProviderMsi::coexId(int index)
{
    const ContentsItem* item = itemAt(index);
    // An index without an item gives an empty id instead of reading through null.
    return item ? item->m_name : std::string();
}

bool ContentsProviderMsi::coexMatch(int, std::string, int)
{
    return false;
}

std::vector<std::string> ContentsProviderMsi::getItemContent(ContentsItem*)
{
    return std::vector<std::string>();
}

std::string ContentsProviderMsi::getErrorDescription()
{
    return m_errorDescription;
}

std::string ContentsProviderMsi::getDBDir()
{
    return std::string();
}

std::string ContentsProviderMsi::getProductCode(std::string)
{
    return std::string();
}

void ContentsProviderMsi::setErrorDescription(std::string text)
{
    m_errorDescription = std::move(text);
}
