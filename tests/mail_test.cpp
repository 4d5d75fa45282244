// The reading a mail program gives a message, against what Python's email
// reads from the same bytes: everyday shapes written by Python and literal
// fixtures after Thunderbird's and Outlook's, decoded header fields, the body
// text, and every attachment with its name and exact bytes, listed without a
// folder and saved into one.
#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "app/mail/HeaderText.h"
#include "app/mail/HtmlText.h"
#include "app/mail/Reading.h"
#include "app/mail/Spool.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;
using testing_support::TempFolder;

namespace {

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> FilesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A message in a spool, as the tool reads it.
struct Spooled {
    explicit Spooled(const std::string& bytes) { spool.Append(bytes); }
    mail::Spool spool;
};

std::vector<std::string> BodyOf(const mail::Reading& reading)
{
    std::vector<std::string> lines;
    reading.BodyLines([&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

class Shapes : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        shapes = std::make_unique<TempFolder>("nostrel-shapes");
        const std::string command =
            "/usr/bin/python3 '" NOSTREL_SOURCE_DIR "/tests/support/mail_shapes.py' '" + shapes->Path().string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite() { shapes.reset(); }
    static std::unique_ptr<TempFolder> shapes;
};
std::unique_ptr<TempFolder> Shapes::shapes;

TEST_F(Shapes, ReadAsPythonsEmailReadsThem)
{
    std::size_t seen = 0;
    for (const auto& entry : fs::directory_iterator(shapes->Path())) {
        if (entry.path().extension() != ".json")
            continue;
        ++seen;
        const std::string shape = entry.path().stem().string();
        SCOPED_TRACE(shape);
        QFile file(QString::fromStdString(entry.path().string()));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QJsonObject expected = QJsonDocument::fromJson(file.readAll()).object();
        const std::string raw = ReadFile(fs::path(shapes->Path()) / (shape + ".eml"));
        Spooled message(raw);
        const mail::Reading reading(message.spool.Fd());

        EXPECT_EQ(reading.From(), expected["from"].toString().toStdString());
        EXPECT_EQ(reading.Subject(), expected["subject"].toString().toStdString());
        std::vector<std::string> body;
        for (const auto& line : expected["body"].toArray())
            body.push_back(line.toString().toStdString());
        EXPECT_EQ(BodyOf(reading), body) << expected["body_note"].toString().toStdString();

        struct Expected {
            std::string name, type, bytes;
        };
        std::vector<Expected> attachments;
        for (const auto& a : expected["attachments"].toArray()) {
            const QJsonObject o = a.toObject();
            attachments.push_back({o["name"].toString().toStdString(), o["content_type"].toString().toStdString(),
                                   QByteArray::fromBase64(o["payload"].toString().toLatin1()).toStdString()});
        }
        // Listed without a folder: nothing is written anywhere.
        const auto listed = reading.Attachments(std::nullopt);
        ASSERT_EQ(listed.size(), attachments.size());
        for (std::size_t i = 0; i < listed.size(); ++i) {
            EXPECT_EQ(listed[i].name, attachments[i].name);
            EXPECT_EQ(listed[i].contentType, attachments[i].type);
            EXPECT_EQ(listed[i].bytes, attachments[i].bytes.size());
            EXPECT_FALSE(listed[i].path);
        }
        // Saved: exactly the payloads, under the same names.
        const TempFolder folder("nostrel-saved");
        const auto saved = reading.Attachments(folder.Path().string());
        ASSERT_EQ(saved.size(), attachments.size());
        std::set<std::string> names;
        for (std::size_t i = 0; i < saved.size(); ++i) {
            EXPECT_EQ(saved[i].name, attachments[i].name);
            ASSERT_TRUE(saved[i].path);
            EXPECT_EQ(*saved[i].path, (folder.Path() / attachments[i].name).string());
            EXPECT_EQ(ReadFile(*saved[i].path), attachments[i].bytes) << attachments[i].name;
            names.insert(attachments[i].name);
        }
        EXPECT_EQ(FilesIn(folder.Path()), names);
    }
    EXPECT_GT(seen, 0u);
}

} // namespace
