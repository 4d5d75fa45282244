/*
 * Takes ownership of strings GMime allocates, and sets the library up on first use, handing
 * callers one shared options object.
 */
#include "app/mail/GMime.h"

#include <mutex>

namespace mail::detail {

std::string Taken(char* text)
{
    const GString owned(text);
    return owned ? std::string(owned.get()) : std::string();
}

GMimeParserOptions* Options()
{
    static std::once_flag once;
    static GMimeParserOptions* options = nullptr;
    // Concurrent first callers wait here until the options are filled in. The object lives as long
    // as the process, so callers must not free it.
    std::call_once(once, [] {
        g_mime_init();
        options = g_mime_parser_options_new();
        const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
        g_mime_parser_options_set_fallback_charsets(options, fallback);
        g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_parameter_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
    });
    return options;
}

} // namespace mail::detail
