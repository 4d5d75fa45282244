#include "app/mail/HeaderText.h"

#include "app/mail/GMime.h"

namespace mail {

using detail::GPtr;
using detail::Options;
using detail::Taken;

std::string DecodedText(std::string_view raw)
{
    GMimeParserOptions* options = Options();
    const std::string value(raw);
    const std::string unfolded = Taken(g_mime_utils_header_unfold(value.c_str()));
    return Taken(g_mime_utils_header_decode_text(options, unfolded.c_str()));
}

std::string DecodedAddresses(std::string_view raw)
{
    GMimeParserOptions* options = Options();
    const std::string value(raw);
    const std::string unfolded = Taken(g_mime_utils_header_unfold(value.c_str()));
    // GMime takes any word for an address; without an "@" it is a name or
    // a note ("undisclosed recipients"), read as text.
    if (unfolded.find('@') == std::string::npos)
        return DecodedText(raw);
    const GPtr<InternetAddressList> list(internet_address_list_parse(options, unfolded.c_str()));
    if (!list || internet_address_list_length(list.get()) == 0)
        return DecodedText(raw);
    return Taken(internet_address_list_to_string(list.get(), nullptr, FALSE));
}

} // namespace mail
