// The keyring calls against gnome-keyring-daemon on a private bus, and
// without any keyring on the bus. The test's own session bus address points
// nowhere (see CMakeLists.txt) until a suite points it at its private one.
#include "app/keyring/Keyring.h"

#include <QByteArray>
#include <QDBusConnection>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/PrivateBus.h"
#include "tests/support/SecretService.h"
#include "tests/support/Waiting.h"

namespace {

using keyring::Failure;
using testing_support::WaitFor;

// qtkeychain picks KWallet before the Secret Service on a KDE desktop.
void ForgetTheDesktop()
{
    qunsetenv("XDG_CURRENT_DESKTOP");
    qunsetenv("DESKTOP_SESSION");
    qunsetenv("KDE_SESSION_VERSION");
    qunsetenv("KDE_FULL_SESSION");
}

// Turns the keyring::Failure that the call must throw into its kind, so that EXPECT_EQ can compare
// it. A call that returns is recorded as a failure here, so the Other given back then cannot let a
// test pass, whatever kind it expects. An exception of another type goes on to the test framework.
Failure::Kind KindOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Failure& failure) {
        return failure.kind;
    }
    ADD_FAILURE() << "no keyring::Failure";
    return Failure::Kind::Other;
}

class Keyring : public ::testing::Test {
protected:
    // One daemon for the suite: libsecret keeps its first connection to the
    // session bus for the life of the process.
    static void SetUpTestSuite()
    {
        // The variables must be gone and the daemon's bus must be the session bus before the first
        // keyring call, as the first connection is the one that lasts.
        ForgetTheDesktop();
        service_ = std::make_unique<testing_support::SecretService>();
        service_->UseAsSessionBus();
    }
    static void TearDownTestSuite() { service_.reset(); }

    // What one test stores is still there for the next one, so each test uses a user name of its
    // own: ann, bob, carol, dave.
    static std::unique_ptr<testing_support::SecretService> service_;
};

std::unique_ptr<testing_support::SecretService> Keyring::service_;

TEST_F(Keyring, SecretsComeBackByteForByte)
{
    const struct {
        const char* why;
        std::string secret;
    } cases[] = {
        {"plain", "s3cret"},
        {"blanks at both ends and '='", "  a=b c  "},
        {"UTF-8", "p\xc3\xa4sswort \xe2\x82\xac"},
        {"bytes that are not UTF-8", std::string("\xff\xfe\x80z\x01", 5)},
        {"long", std::string(4000, 'x')},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The port gives each case an entry of its own, 1000 for the first up to 1004 for the
        // last, so a lost write cannot pass by finding the secret of an earlier case.
        const std::string key = keyring::PasswordKey("ann", "mail.example", 1000 + n++);
        keyring::Write(key, c.secret);
        EXPECT_EQ(keyring::Read(key), c.secret);
    }
}

TEST_F(Keyring, WriteReplacesAndEntriesAreApart)
{
    EXPECT_TRUE(keyring::Available());
    const std::string pop = keyring::PasswordKey("bob", "mail.example", 110);
    const std::string tls = keyring::PasswordKey("bob", "mail.example", 995);
    EXPECT_NE(pop, tls);
    keyring::Write(pop, "first");
    keyring::Write(tls, "other");
    // The second write to this entry comes after the write to the other: if a write replaced the
    // neighbour that differs only in its port, one of the two reads would show it.
    keyring::Write(pop, "second");
    EXPECT_EQ(keyring::Read(pop), "second");
    EXPECT_EQ(keyring::Read(tls), "other");
}

TEST_F(Keyring, RemovedOrMissingEntryIsNotFound)
{
    const std::string key = keyring::PasswordKey("carol", "mail.example", 110);
    EXPECT_EQ(KindOf([&] { keyring::Read(key); }), Failure::Kind::NotFound);
    keyring::Write(key, "gone soon");
    keyring::Remove(key);
    EXPECT_EQ(KindOf([&] { keyring::Read(key); }), Failure::Kind::NotFound);
    // The entry is already gone, so this is a second removal: it must be silent, where a read of
    // the same key fails with NotFound.
    EXPECT_NO_THROW(keyring::Remove(key)) << "removing what is not there";
}

TEST_F(Keyring, ReadAsyncCallsBackFromTheEventLoop)
{
    const std::string key = keyring::PasswordKey("dave", "mail.example", 995);
    const std::string missing = keyring::PasswordKey("dave", "mail.example", 110);
    keyring::Write(key, "async");
    int calls = 0;
    std::optional<std::string> found, notFound;
    // Starts with a text that is not expected, so the empty reason checked below must have been
    // set by the callback.
    std::string foundReason = "unset", missingReason;
    keyring::ReadAsync(key, [&](std::optional<std::string> secret, std::string reason) {
        ++calls;
        found = std::move(secret);
        foundReason = std::move(reason);
    });
    keyring::ReadAsync(missing, [&](std::optional<std::string> secret, std::string reason) {
        ++calls;
        notFound = std::move(secret);
        missingReason = std::move(reason);
    });
    EXPECT_EQ(calls, 0) << "called back from inside ReadAsync";
    ASSERT_TRUE(WaitFor([&] { return calls == 2; }));
    EXPECT_EQ(found, std::optional<std::string>("async"));
    EXPECT_EQ(foundReason, "");
    EXPECT_FALSE(notFound.has_value());
    EXPECT_NE(missingReason.find(missing), std::string::npos) << missingReason;
}

// The bus is the environment's at each call, also after another one was
// used: libdbus would keep the first address it read.
TEST(KeyringAbsent, TheBusIsTheOneTheEnvironmentNamesNow)
{
    testing_support::PrivateBus bus;
    QDBusConnection owner = bus.Connect(QStringLiteral("keyring-test-owner"));
    // No keyring runs on this bus. Owning the service's well-known name is enough for Available,
    // so the test can play a keyring that is there.
    ASSERT_TRUE(owner.registerService(QStringLiteral("org.freedesktop.secrets")));
    const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    // Going back and forth catches an address or an answer kept from an earlier call, in both
    // directions.
    for (bool there : {false, true, false, true}) {
        qputenv("DBUS_SESSION_BUS_ADDRESS",
                there ? QByteArray::fromStdString(bus.Address()) : QByteArray("unix:path=/nonexistent/bus"));
        EXPECT_EQ(keyring::Available(), there);
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
    // Qt keeps a connection under its name, so it would outlast the local handle without this.
    QDBusConnection::disconnectFromBus(QStringLiteral("keyring-test-owner"));
}

// A bus with nothing on it, and no bus at all.
TEST(KeyringAbsent, EveryCallFailsWithNoService)
{
    ForgetTheDesktop();
    testing_support::PrivateBus empty;
    const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    // A bus that answers but has no keyring on it, and an address that cannot be reached, fail at
    // different points and must still give the same kind.
    for (const std::string& address : {empty.Address(), std::string("unix:path=/nonexistent/nostrel-test-bus")}) {
        SCOPED_TRACE(address);
        qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(address));
        const std::string key = keyring::PasswordKey("erin", "mail.example", 110);
        EXPECT_FALSE(keyring::Available());
        EXPECT_EQ(KindOf([&] { keyring::Read(key); }), Failure::Kind::NoService);
        EXPECT_EQ(KindOf([&] { keyring::Write(key, "never stored"); }), Failure::Kind::NoService);
        EXPECT_EQ(KindOf([&] { keyring::Remove(key); }), Failure::Kind::NoService);
        bool called = false;
        std::string why;
        keyring::ReadAsync(key, [&](std::optional<std::string> secret, std::string reason) {
            called = true;
            EXPECT_FALSE(secret.has_value());
            why = std::move(reason);
        });
        // Even a failure known at once has to be told later, so a caller need not expect its
        // callback before ReadAsync has returned.
        EXPECT_FALSE(called) << "called back from inside ReadAsync";
        ASSERT_TRUE(WaitFor([&] { return called; }));
        EXPECT_NE(why.find("no keyring"), std::string::npos) << why;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
}

} // namespace
