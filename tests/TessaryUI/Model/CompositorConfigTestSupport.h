#pragma once

// How sway and Hyprland read a line of their configuration, as far as a key binding that runs a command
// goes, written from their documented rules (sway(5) and sway's command reader; Hyprland's wiki pages on
// variables, comments and binds), so that the tests can see what the shell is given in the end.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessary::test {

// --- sway ----------------------------------------------------------------------------------------------

namespace sway {

inline constexpr const char* whitespace = " \f\n\r\t\v";

// The arguments of a line: split at whitespace outside '…', "…" and […]; a backslash escapes the next
// character; quotes and backslashes stay in the arguments.
inline std::vector<std::string> splitArgs(const std::string& line)
{
    std::vector<std::string> args;
    std::string current;
    bool inString = false, inChar = false, inBrackets = false, escaped = false, inToken = false;
    for (const char c : line) {
        const bool space = std::strchr(whitespace, c) != nullptr;
        if (!inToken && space)
            continue;
        inToken = true;
        if (c == '"' && !inChar && !escaped)
            inString = !inString;
        else if (c == '\'' && !inString && !escaped)
            inChar = !inChar;
        else if (c == '[' && !inString && !inChar && !inBrackets && !escaped)
            inBrackets = true;
        else if (c == ']' && !inString && !inChar && inBrackets && !escaped)
            inBrackets = false;
        else if (c == '\\')
            escaped = !escaped;
        else if (space && !inString && !inChar && !inBrackets && !escaped) {
            args.push_back(current);
            current.clear();
            inToken = false;
            escaped = false;
            continue;
        }
        if (c != '\\')
            escaped = false;
        current += c;
    }
    if (!current.empty())
        args.push_back(current);
    return args;
}

inline std::string joinArgs(const std::vector<std::string>& args, std::size_t from = 0)
{
    std::string joined;
    for (std::size_t i = from; i < args.size(); ++i)
        joined += (i > from ? " " : "") + args[i];
    return joined;
}

// `set $name value`: each $name in the text is replaced (the longest name first), $$ is one $, and a $ after
// a single backslash stays.
inline std::string replaceVariables(std::string text, const std::map<std::string, std::string>& variables)
{
    std::vector<std::pair<std::string, std::string>> byLength(variables.begin(), variables.end());
    std::sort(byLength.begin(), byLength.end(),
        [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    std::size_t at = 0;
    while ((at = text.find('$', at)) != std::string::npos) {
        if (at > 0 && text[at - 1] == '\\' && (at == 1 || text[at - 2] != '\\')) {
            ++at;
            continue;
        }
        if (at + 1 < text.size() && text[at + 1] == '$') {
            text.erase(at, 1);
            ++at;
            continue;
        }
        bool replaced = false;
        for (const auto& [name, value] : byLength) {
            if (text.compare(at, name.size(), name) == 0) {
                text.replace(at, name.size(), value);
                at += value.size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            ++at;
    }
    return text;
}

// The C escapes sway reads in an argument: \a \b \f \n \r \t \v \\ \' \" \? and \x with its digits; \0 ends
// the argument; any other pair stays as it is.
inline std::string unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        switch (next) {
        case '0':
            return out;
        case 'a':
            out += '\a';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'v':
            out += '\v';
            break;
        case '\\':
            out += '\\';
            break;
        case '\'':
            out += '\'';
            break;
        case '"':
            out += '"';
            break;
        case '?':
            out += '?';
            break;
        case 'x': {
            unsigned char value = 0;
            if (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
                value = static_cast<unsigned char>(text[++i] - '0');
                if (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))
                    value = static_cast<unsigned char>(value * 16 + (text[++i] - '0'));
            }
            if (value != 0) // a nul character is dropped
                out += static_cast<char>(value);
            break;
        }
        default:
            out += '\\';
            out += next;
        }
    }
    return out;
}

// A binding's commands: split at , and ; outside quotes and not escaped.
inline std::vector<std::string> splitCommands(const std::string& text)
{
    std::vector<std::string> commands(1);
    bool inString = false, inChar = false, escaped = false;
    for (const char c : text) {
        if (c == '"' && !inChar && !escaped)
            inString = !inString;
        else if (c == '\'' && !inString && !escaped)
            inChar = !inChar;
        else if (c == '\\')
            escaped = !escaped;
        else if ((c == ',' || c == ';') && !inString && !inChar && !escaped) {
            commands.emplace_back();
            continue;
        }
        if (c != '\\')
            escaped = false;
        commands.back() += c;
    }
    std::erase_if(commands, [](const std::string& command) {
        return command.find_first_not_of(whitespace) == std::string::npos;
    });
    return commands;
}

// Takes out the quotes that are not escaped, keeping every backslash.
inline std::string stripQuotes(const std::string& text)
{
    std::string out;
    bool inString = false, inChar = false, escaped = false;
    for (const char c : text) {
        if (c == '\'' && !inString && !escaped) {
            inChar = !inChar;
            continue;
        }
        if (c == '"' && !inChar && !escaped) {
            inString = !inString;
            continue;
        }
        escaped = c == '\\' ? !escaped : false;
        out += c;
    }
    return out;
}

// What `sh -c` gets when the key of `line` (a `bindsym KEY exec …` line of the configuration file) is
// pressed; nothing when sway would not read the line as one binding that runs one command.
inline std::optional<std::string> execAtKey(
    std::string line, const std::map<std::string, std::string>& variables)
{
    // The file: a line ending in a backslash goes on in the next one; a line starting with # is a comment.
    if (line.find('\n') != std::string::npos || (!line.empty() && line.back() == '\\'))
        return std::nullopt;
    const std::size_t start = line.find_first_not_of(whitespace);
    if (start == std::string::npos || line[start] == '#')
        return std::nullopt;
    // The configuration's reading: the variables in the whole line, then each argument unescaped.
    std::vector<std::string> args = splitArgs(line);
    if (args.size() < 3 || args[0] != "bindsym" || args.back() == "{" || args.back() == "}")
        return std::nullopt;
    args = splitArgs(replaceVariables(joinArgs(args), variables));
    for (std::size_t i = 1; i < args.size(); ++i)
        args[i] = unescape(args[i]);
    const std::string binding = joinArgs(args, 2);

    // At the key: the commands, each one's arguments, the variables again, and `exec`'s command.
    const std::vector<std::string> commands = splitCommands(binding);
    if (commands.size() != 1)
        return std::nullopt;
    std::vector<std::string> words = splitArgs(commands.front());
    if (words.size() < 2 || words[0] != "exec")
        return std::nullopt;
    for (std::size_t i = 1; i < words.size(); ++i)
        words[i] = replaceVariables(words[i], variables);
    if (words.size() == 2 && (words[1][0] == '\'' || words[1][0] == '"'))
        return stripQuotes(words[1]);
    return joinArgs(words, 1);
}

} // namespace sway

// --- Hyprland ------------------------------------------------------------------------------------------

namespace hyprland {

inline std::string trim(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Hyprland's versions differ: newer ones take \\, \{ and \} out of every value.
enum class Version { older, newer };

// What `sh -c` gets when the key of `text` (one `bind = MODS, KEY, exec, COMMAND` line, or more where lines
// end in a backslash) is pressed; nothing when Hyprland would not read it as that one binding.
inline std::optional<std::string> execAtKey(
    const std::string& text, const std::map<std::string, std::string>& variables, Version version)
{
    // A line that ends in a backslash is joined with the next, without the backslash and the blanks
    // before it.
    std::vector<std::string> lines;
    std::string line;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t end = std::min(text.find('\n', from), text.size());
        std::string part = text.substr(from, end - from);
        from = end + 1;
        if (!part.empty() && part.back() == '\\') {
            part.pop_back();
            line += part.substr(0, part.find_last_not_of(" \t") + 1);
            if (from > text.size())
                return std::nullopt; // the last line ends in a backslash
            continue;
        }
        lines.push_back(line + part);
        line.clear();
    }
    std::erase_if(lines, [](const std::string& l) { return trim(l).empty(); });
    if (lines.size() != 1)
        return std::nullopt;
    line = trim(lines.front());

    // # starts a comment; ## is one #, and the character after it is taken as it is.
    if (line.starts_with('#'))
        return std::nullopt;
    std::size_t hash = line.find('#');
    while (hash != std::string::npos) {
        if (hash + 1 < line.size() && line[hash + 1] == '#') {
            line.erase(hash + 1, 1);
            hash = line.find('#', hash + 2);
        } else {
            line.erase(hash);
            break;
        }
    }
    line = trim(line);
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos || trim(line.substr(0, equals)) != "bind")
        return std::nullopt;
    std::string value = trim(line.substr(equals + 1));

    // $name anywhere in the value, the longest name first, until none is left.
    std::vector<std::pair<std::string, std::string>> byLength(variables.begin(), variables.end());
    std::sort(byLength.begin(), byLength.end(),
        [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (int round = 0; round < 100; ++round) {
        bool any = false;
        for (const auto& [name, replacement] : byLength) {
            for (std::size_t at; (at = value.find("$" + name)) != std::string::npos; any = true)
                value.replace(at, name.size() + 1, replacement);
        }
        if (!any)
            break;
    }
    if (version == Version::newer) {
        // {{ … }} is an expression, which a command never is here.
        if (value.find("{{") != std::string::npos)
            return std::nullopt;
        for (std::size_t i = 0; i + 1 < value.size(); ++i) {
            if (value[i] == '\\' && (value[i + 1] == '\\' || value[i + 1] == '{' || value[i + 1] == '}'))
                value.erase(i, 1);
        }
    }

    // bind = MODS, KEY, DISPATCHER, ARGUMENT: the last takes the rest of the line; each is trimmed.
    std::vector<std::string> fields;
    for (int i = 0; i < 3; ++i) {
        const std::size_t comma = value.find(',');
        if (comma == std::string::npos)
            return std::nullopt;
        fields.push_back(trim(value.substr(0, comma)));
        value = value.substr(comma + 1);
    }
    if (fields[2] != "exec")
        return std::nullopt;
    return trim(value);
}

} // namespace hyprland

} // namespace tessary::test
