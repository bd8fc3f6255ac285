/*
 * Checks the installing of platform services twice: with a made-up list whose second entry throws,
 * and with the real list of the running system, whose folder services are then called.
 */
#include "lib/home/platform_services.h"

#include "core/test_loop.h"
#include "lib/utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace {

// Filled by the functions below, which are plain function pointers and can't capture a local; a
// test clears it first.
std::vector<std::string> installed;

void installFirst() { installed.push_back("first"); }
void failToInstall() { throw std::runtime_error("no display"); }
void installLast() { installed.push_back("last"); }

TEST(PlatformRegistration, AFailureIsPrintedWithItsNameAndPassedOn)
{
    installed.clear();
    // The failing entry stands in the middle, so the test sees both that the earlier one ran and
    // that the later one did not.
    const PlatformRegistration list[] = {
        {"first_linux", &installFirst}, {"broken_linux", &failToInstall}, {"last_linux", &installLast}};
    testing::internal::CaptureStdout();
    EXPECT_THROW(registerPlatformImplementations(list), std::runtime_error);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("`broken_linux` threw an error: no display"), std::string::npos) << printed;
    EXPECT_EQ(installed, std::vector<std::string>{"first"}) << "nothing is installed after the failure";
}

TEST(PlatformRegistration, InstallsTheServicesOfThisSystem)
{
#if defined(_WIN32)
    const std::string system = "windows";
#else
    const std::string system = "linux";
#endif
    ASSERT_EQ(platformRegistrations().size(), 2u);
    EXPECT_EQ(platformRegistrations()[0].name, "url_launcher_" + system);
    EXPECT_EQ(platformRegistrations()[1].name, "system_folders_" + system);
    testing::internal::CaptureStdout();
    registerPlatformImplementations();
    // Silence means that no registration threw.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    core::TestLoop loop;
    auto temporary = loop.run(SystemFoldersPlatform::instance().temporaryFolder());
    ASSERT_TRUE(temporary);
    EXPECT_TRUE(std::filesystem::is_directory(*temporary));
    auto support = loop.run(SystemFoldersPlatform::instance().applicationSupportFolder());
    // A system without a user data folder gives nothing, which is allowed; only a returned path is
    // checked.
    if (support) {
        EXPECT_TRUE(support->ends_with(std::string(1, pathSeparator) + "quillmend")) << *support;
    }
}

} // namespace
