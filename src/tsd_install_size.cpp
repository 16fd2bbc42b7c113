// tsd: the totals of what the selection installs and downloads (see tsd.h).
#include <cstdlib>
#include <limits>
#include <map>

#include "downloadmanager.h"
#include "env.h"
#include "log.h"
#include "session.h"
#include "strutil.h"
#include "tsd.h"

namespace {

// A leaf the current run installs.
bool to_install(Component* leaf)
{
    return leaf->installCondition() && !leaf->isSkipped(false);
}

} // namespace

long long TSD::getTotalInstallSize()
{
    // The factor is taken in single precision, as the sizes are scaled in it; anything not above 0
    // (absent, unreadable, zero, negative) leaves the sum as it is.
    float factor =
        static_cast<float>(std::strtod(env_get_string(m_session, "TOTAL_REQUIRED_DISK_SPACE_MULT").c_str(), nullptr));
    if (!(factor > 0))
        factor = 1;
    long long sum = 0;
    for (Component* leaf : components())
        if (to_install(leaf))
            sum += leaf->m_size;
    const float scaled = static_cast<float>(sum) * factor;
    // A factor too large for the result gives the largest total rather than an undefined one.
    using limits = std::numeric_limits<long long>;
    const long long result = scaled >= static_cast<float>(limits::max())   ? limits::max()
                             : scaled <= static_cast<float>(limits::min()) ? limits::min()
                                                                           : static_cast<long long>(scaled);
    print_log("getTotalInstallSize: result is %lld", result);
    return result;
}

long long TSD::getTotalInstalledSize()
{
    long long sum = 0;
    for (Component* leaf : components())
        if (to_install(leaf) || (leaf->getInstalled(0) && !leaf->uninstallCondition()))
            sum += leaf->m_size;
    print_log("getTotalInstalledSize: result is %lld", sum);
    return sum;
}

long long TSD::getTotalDownloadSize()
{
    // Sizes of externally hosted files come from the network: the sum stops at the largest value
    // rather than wrapping.
    long long sum = 0;
    auto add = [&sum](long long bytes) {
        if (__builtin_add_overflow(sum, bytes, &sum))
            sum = std::numeric_limits<long long>::max();
    };
    for (Component* leaf : components()) {
        if (!to_install(leaf))
            continue;
        add(leaf->m_download_size);
        if (leaf->isThirdPartyComponent())
            if (const ThirdPartyComponentDescription* description = leaf->getThirdPartyComponentDescription())
                add(description->getFilesToDownloadSize());
    }
    print_log("getTotalDownloadSize: result is %lld", sum);
    return sum;
}

void TSD::prepareInstallSizeRequest(std::string& sizes, std::string& directories, std::string& messages,
                                    std::string prefix)
{
    const std::string install_dir = env_get_string(m_session, "KEST_INSTALL_DIR");
    const std::string inner = env_get_string(m_session, "KEST_INNER_INSTALL_SUBDIR");
    // Target directory -> MB, in byte order of the directory. The parts are joined as they stand:
    // subdirectories carry their own leading "/".
    std::map<std::string, long long> targets;
    for (Component* product : products()) {
        if (!product)
            continue;
        for (Component* leaf : components(*product)) {
            if (!to_install(leaf))
                continue;
            const std::string& own = product->mediaInstallDir();
            const std::string& base = own.empty() ? install_dir : own;
            targets[base + leaf->subdir() + inner] += leaf->m_size;
        }
    }
    for (const auto& target : targets) {
        directories += target.first + ";";
        sizes += inttostr(target.second) + ";";
        prefix += "_";
        messages += prefix + ";";
    }
}
