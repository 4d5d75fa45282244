#include "app/mail/Reading.h"

#include <QMimeDatabase>
#include <QMimeType>
#include <QUtf8StringView>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "app/mail/GMime.h"
#include "app/mail/HtmlText.h"
#include "net/mime/FileNames.h"

namespace mail {

using detail::GPtr;
using detail::Options;
using detail::Taken;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::string MimeType(GMimeObject* object)
{
    GMimeContentType* type = g_mime_object_get_content_type(object);
    return type ? Taken(g_mime_content_type_get_mime_type(type)) : std::string("text/plain");
}

bool IsType(GMimeObject* object, const char* type, const char* subtype)
{
    GMimeContentType* contentType = g_mime_object_get_content_type(object);
    return contentType && g_mime_content_type_is_type(contentType, type, subtype);
}

bool IsAttachmentDisposition(GMimeObject* object)
{
    const char* disposition = g_mime_object_get_disposition(object);
    return disposition && g_ascii_strcasecmp(disposition, GMIME_DISPOSITION_ATTACHMENT) == 0;
}

std::string NameParameter(GMimeObject* object)
{
    if (GMIME_IS_PART(object)) {
        const char* name = g_mime_part_get_filename(GMIME_PART(object));
        return name ? name : "";
    }
    if (const char* name = g_mime_object_get_content_disposition_parameter(object, "filename"))
        return name;
    const char* name = g_mime_object_get_content_type_parameter(object, "name");
    return name ? name : "";
}

// The root of a multipart/related: the part its "start" names, else the first.
GMimeObject* RelatedRoot(GMimeMultipart* related)
{
    const int count = g_mime_multipart_get_count(related);
    if (const char* start = g_mime_object_get_content_type_parameter(GMIME_OBJECT(related), "start")) {
        std::string id(start);
        if (id.size() > 2 && id.front() == '<' && id.back() == '>')
            id = id.substr(1, id.size() - 2);
        for (int i = 0; i < count; ++i) {
            GMimeObject* part = g_mime_multipart_get_part(related, i);
            const char* partId = g_mime_object_get_content_id(part);
            if (partId && id == partId)
                return part;
        }
    }
    return count > 0 ? g_mime_multipart_get_part(related, 0) : nullptr;
}

GMimeObject* FindBody(GMimeObject* object, const char* subtype)
{
    if (!object || IsAttachmentDisposition(object))
        return nullptr;
    if (GMIME_IS_MULTIPART(object)) {
        auto* multipart = GMIME_MULTIPART(object);
        if (IsType(object, "multipart", "related"))
            return FindBody(RelatedRoot(multipart), subtype);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            if (GMimeObject* found = FindBody(g_mime_multipart_get_part(multipart, i), subtype))
                return found;
        return nullptr;
    }
    return GMIME_IS_PART(object) && IsType(object, "text", subtype) ? object : nullptr;
}

// A leaf to list: its object and its number among the leaves, from 1.
struct Leaf {
    GMimeObject* object;
    int number;
};

// Walks the leaves depth first; those that are neither the body nor one of
// its alternatives go to leaves. Every leaf of a related part other than its
// root is listed, text or not (a picture, a style sheet).
void Collect(GMimeObject* object, GMimeObject* body, bool inAlternative, bool listAll, int& number,
             std::vector<Leaf>& leaves)
{
    if (!object)
        return;
    if (GMIME_IS_MULTIPART(object)) {
        auto* multipart = GMIME_MULTIPART(object);
        const bool related = IsType(object, "multipart", "related");
        GMimeObject* root = related ? RelatedRoot(multipart) : nullptr;
        const bool alternative = inAlternative || IsType(object, "multipart", "alternative");
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
            GMimeObject* part = g_mime_multipart_get_part(multipart, i);
            Collect(part, body, alternative, listAll || (related && part != root), number, leaves);
        }
        return;
    }
    ++number;
    if (object == body)
        return;
    const bool text = IsType(object, "text", "*");
    const bool named = !NameParameter(object).empty() || IsAttachmentDisposition(object);
    if (listAll || named || !text || !inAlternative)
        leaves.push_back({object, number});
}

bool EndsWithEml(const std::string& name)
{
    return name.size() >= 4 && g_ascii_strcasecmp(name.c_str() + name.size() - 4, ".eml") == 0;
}

// Bidirectional controls would make "cod.exe" show as "exe.doc".
std::string WithoutBidiControls(std::string name)
{
    static const char* const kControls[] = {"\u061C", "\u200E", "\u200F", "\u202A", "\u202B", "\u202C",
                                            "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"};
    for (const char* control : kControls) {
        const std::string_view c(control);
        for (auto at = name.find(c); at != std::string::npos; at = name.find(c, at + 1))
            name.replace(at, c.size(), "_");
    }
    return name;
}

// Text that is not valid UTF-8 read as windows-1252, what such mail nearly
// always is; valid UTF-8 as it is.
std::string Utf8OrWindows1252(std::string_view line)
{
    if (QUtf8StringView(line.data(), static_cast<qsizetype>(line.size())).isValidUtf8())
        return std::string(line);
    // 0x80..0x9F; the five bytes windows-1252 leaves unassigned become U+FFFD.
    static const char16_t kHigh[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                       0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    QString text;
    text.reserve(static_cast<qsizetype>(line.size()));
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        text += QChar(byte >= 0x80 && byte < 0xA0 ? kHigh[byte - 0x80] : char16_t(byte));
    }
    return text.toStdString();
}

// The name a part is saved under before it is made unique.
std::string PartName(const Leaf& leaf)
{
    const bool message = GMIME_IS_MESSAGE_PART(leaf.object);
    // Always UTF-8, so the name shown, the path in JSON and the file are one.
    std::string name = mime::PlainFileName(WithoutBidiControls(Utf8OrWindows1252(NameParameter(leaf.object))));
    if (message)
        // Shortened again with its extension, within the longest name.
        return name.empty()        ? std::string("message.eml")
               : EndsWithEml(name) ? name
                                   : mime::PlainFileName(name + ".eml");
    if (!name.empty())
        return name;
    const QMimeType type = QMimeDatabase().mimeTypeForName(QString::fromStdString(MimeType(leaf.object)));
    const QString suffix = type.isValid() ? type.preferredSuffix() : QString();
    return "part" + std::to_string(leaf.number) + (suffix.isEmpty() ? "" : "." + suffix.toStdString());
}

// Names unique within one message (and, when saving, against the folder):
// name, then name_1, name_2..., each name going on from the number it last
// gave, so that many parts of one name cost no more than distinct ones.
class UniqueNames {
public:
    // The next candidate for name that this message has not used yet.
    std::string Next(const std::string& name)
    {
        unsigned& counter = counters_[name];
        for (;;) {
            std::string candidate = counter == 0 ? name : mime::NumberedName(mime::SplitName(name), counter);
            ++counter;
            if (used_.insert(candidate).second)
                return candidate;
        }
    }

private:
    std::map<std::string, unsigned> counters_;
    std::set<std::string> used_;
};

[[noreturn]] void Fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Writes the part's decoded payload to out; false on a failure. A message
// is written as GMime keeps it, which is its bytes except that a last line
// end it writes as LF: the spool holds CR LF lines only, so every LF goes
// out as CR LF.
bool WritePayload(GMimeObject* object, GMimeStream* out)
{
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (!message)
            return true;
        const GPtr<GMimeStream> crlf(g_mime_stream_filter_new(out));
        const GPtr<GMimeFilter> unix2dos(g_mime_filter_unix2dos_new(FALSE));
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(crlf.get()), unix2dos.get());
        GMimeFormatOptions* format = g_mime_format_options_clone(nullptr);
        g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
        const gint64 written = g_mime_object_write_to_stream(GMIME_OBJECT(message), format, crlf.get());
        g_mime_format_options_free(format);
        return written >= 0 && g_mime_stream_flush(crlf.get()) == 0;
    }
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    return !content || g_mime_data_wrapper_write_to_stream(content, out) >= 0;
}

// Whether the charset the text names is one iconv is asked to convert from;
// UTF-8, ASCII and none are checked line by line instead.
bool Converted(const char* charset)
{
    return charset && g_ascii_strcasecmp(charset, "utf-8") != 0 && g_ascii_strcasecmp(charset, "utf8") != 0 &&
           g_ascii_strcasecmp(charset, "us-ascii") != 0 && g_ascii_strcasecmp(charset, "ascii") != 0;
}

} // namespace

struct Reading::Parsed {
    GPtr<GMimeStream> stream;
    GPtr<GMimeParser> parser;
    GPtr<GMimeMessage> message;
    GMimeObject* body = nullptr;
    bool bodyIsHtml = false;
    std::vector<Leaf> leaves;
};

Reading::Reading(int fd) : parsed_(std::make_unique<Parsed>())
{
    GMimeParserOptions* options = Options();
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        Fail("cannot read the message");
    if (::lseek(own, 0, SEEK_SET) != 0) {
        ::close(own);
        Fail("cannot read the message");
    }
    Parsed& p = *parsed_;
    // The stream owns the descriptor; content is read from it when asked for.
    p.stream.reset(g_mime_stream_fs_new(own));
    p.parser.reset(g_mime_parser_new_with_stream(p.stream.get()));
    g_mime_parser_set_persist_stream(p.parser.get(), TRUE);
    g_mime_parser_set_format(p.parser.get(), GMIME_FORMAT_MESSAGE);
    p.message.reset(g_mime_parser_construct_message(p.parser.get(), options));
    if (!p.message)
        throw std::runtime_error("not a message");
    GMimeObject* root = g_mime_message_get_mime_part(p.message.get());
    p.body = FindBody(root, "plain");
    if (!p.body) {
        p.body = FindBody(root, "html");
        p.bodyIsHtml = p.body != nullptr;
    }
    int number = 0;
    Collect(root, p.body, false, false, number, p.leaves);
}

Reading::~Reading() = default;

std::string Reading::From() const
{
    InternetAddressList* from = g_mime_message_get_from(parsed_->message.get());
    if (from && internet_address_list_length(from) > 0)
        return Taken(internet_address_list_to_string(from, nullptr, FALSE));
    const char* value = g_mime_object_get_header(GMIME_OBJECT(parsed_->message.get()), "From");
    return value ? value : "";
}

std::string Reading::Subject() const
{
    const char* subject = g_mime_message_get_subject(parsed_->message.get());
    return subject ? subject : "";
}

namespace {

std::string Field(GMimeMessage* message, const char* name)
{
    const char* value = g_mime_object_get_header(GMIME_OBJECT(message), name);
    return value ? std::string(g_strstrip(Taken(g_mime_utils_header_unfold(value)).data())) : std::string();
}

} // namespace

std::string Reading::Date() const
{
    return Field(parsed_->message.get(), "Date");
}

std::string Reading::MessageId() const
{
    return Field(parsed_->message.get(), "Message-ID");
}

std::string Reading::ContentType() const
{
    // GMime keeps the Content-Type with the top part, not among the
    // message's own headers.
    GMimeObject* top = g_mime_message_get_mime_part(parsed_->message.get());
    return top ? MimeType(top) : std::string("text/plain");
}

void Reading::BodyLines(const std::function<void(std::string_view line)>& each) const
{
    if (!parsed_->body)
        return;
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(parsed_->body));
    if (!content)
        return;
    GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
    g_mime_stream_reset(raw);
    const GPtr<GMimeStream> decoded(g_mime_stream_filter_new(raw));
    auto* filters = GMIME_STREAM_FILTER(decoded.get());
    const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
    if (encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
        encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
        const GPtr<GMimeFilter> filter(g_mime_filter_basic_new(encoding, FALSE));
        g_mime_stream_filter_add(filters, filter.get());
    }
    const char* charset = g_mime_object_get_content_type_parameter(parsed_->body, "charset");
    bool converted = false;
    if (Converted(charset)) {
        const GPtr<GMimeFilter> filter(g_mime_filter_charset_new(charset, "UTF-8"));
        if (filter) {
            g_mime_stream_filter_add(filters, filter.get());
            converted = true;
        }
    }
    HtmlText html(each);
    const auto line = [&](std::string_view text) {
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        const std::string utf8 = converted ? std::string(text) : Utf8OrWindows1252(text);
        if (parsed_->bodyIsHtml) {
            html.Feed(utf8);
            html.Feed("\n");
        } else {
            each(utf8);
        }
    };
    std::string pending;
    char buffer[kChunk];
    for (;;) {
        const ssize_t n = g_mime_stream_read(decoded.get(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        for (auto end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
            if (pending.empty()) {
                line(chunk.substr(0, end));
            } else {
                pending.append(chunk.substr(0, end));
                line(pending);
                pending.clear();
            }
            chunk.remove_prefix(end + 1);
        }
        pending.append(chunk);
    }
    if (!pending.empty())
        line(pending);
    html.Finish();
}

std::vector<Attachment> Reading::Attachments(const std::optional<std::string>& folder) const
{
    int dir = -1;
    if (folder) {
        dir = ::open(folder->empty() ? "." : folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            Fail("cannot open " + *folder);
    }
    struct Closer {
        int fd;
        ~Closer()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } closeDir{dir};
    std::string prefix = folder.value_or("");
    if (!prefix.empty() && !prefix.ends_with('/'))
        prefix += '/';

    UniqueNames names;
    std::vector<Attachment> out;
    for (const Leaf& leaf : parsed_->leaves) {
        Attachment a;
        a.contentType = MimeType(leaf.object);
        const std::string wanted = PartName(leaf);
        if (!folder) {
            a.name = names.Next(wanted);
            const GPtr<GMimeStream> counter(g_mime_stream_null_new());
            if (!WritePayload(leaf.object, counter.get()))
                throw std::runtime_error("cannot read the part " + a.name);
            a.bytes = GMIME_STREAM_NULL(counter.get())->written;
            out.push_back(std::move(a));
            continue;
        }
        int fd = -1;
        do {
            a.name = names.Next(wanted);
            fd = ::openat(dir, a.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        } while (fd < 0 && errno == EEXIST);
        if (fd < 0)
            Fail("cannot create " + prefix + a.name);
        const GPtr<GMimeStream> file(g_mime_stream_fs_new(fd));
        // The file stream writes straight through; its flush would be an fsync.
        const bool whole = WritePayload(leaf.object, file.get());
        a.bytes = static_cast<std::uint64_t>(g_mime_stream_tell(file.get()));
        if (!whole || g_mime_stream_close(file.get()) != 0) {
            const int error = errno;
            ::unlinkat(dir, a.name.c_str(), 0);
            errno = error;
            Fail("cannot write " + prefix + a.name);
        }
        a.path = prefix + a.name;
        out.push_back(std::move(a));
    }
    return out;
}

} // namespace mail
