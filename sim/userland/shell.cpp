// Tokenizer and parser of the unit shell's command lines.
#include "sim/userland/shell.h"

#include <cctype>

namespace sim::shell {

namespace {

// Turns a command line into a Script in two passes. The lexer first cuts the whole text into
// tokens, removing quotes and refusing syntax it does not handle. A recursive-descent parse over
// the token list then groups words and redirects into commands, commands into pipelines, pipelines
// into and-or lists, and lists into the script. The two passes share only the token list, whose
// final End entry bounds every scan. Either pass stops at its first problem with a message and
// false.
enum class TokenKind { Word, Semi, Amp, AndIf, OrIf, Pipe, Great, DGreat, End };

// A newline and a ";" share the kind Semi, so text holds the character itself to tell them apart.
struct Token {
    TokenKind kind;
    std::string text; // Word: the word with its quotes removed
    int fd = 1;       // Great / DGreat
};

// Keeps a view, not a copy, so the text must outlive the lexer.
class Lexer {
public:
    explicit Lexer(std::string_view text) : m_text(text) {}

    // Puts one token in `token`, or returns false with `error` set. At the end of the text it
    // yields End and returns true.
    bool next(Token& token, std::string& error) {
        skip_blanks();
        // word() appends to token.text, so a reused token has to be emptied first.
        token = Token{TokenKind::End, {}, 1};
        if (m_pos >= m_text.size())
            return true;
        char c = m_text[m_pos];
        // Reached only where a token starts, so "a#b" stays one word. The newline is left unread,
        // and the nested call returns it as Semi, so a comment still ends its command.
        if (c == '#') { // comment to the end of the line
            while (m_pos < m_text.size() && m_text[m_pos] != '\n')
                ++m_pos;
            return next(token, error);
        }
        if (c == '\n' || c == ';') {
            ++m_pos;
            if (c == ';' && peek(';'))
                return fail(error, "\";;\"");
            token.kind = TokenKind::Semi;
            token.text = std::string(1, c);
            return true;
        }
        if (c == '&') {
            ++m_pos;
            token.kind = TokenKind::Amp;
            // "&>" is refused as a unit, while "a & >f" with a blank is a background list followed
            // by a command that is only a redirect.
            if (peek('&')) {
                ++m_pos;
                token.kind = TokenKind::AndIf;
            } else if (peek('>')) {
                return fail(error, "\"&>\"");
            }
            return true;
        }
        if (c == '|') {
            ++m_pos;
            token.kind = TokenKind::Pipe;
            if (peek('|')) {
                ++m_pos;
                token.kind = TokenKind::OrIf;
            } else if (peek('&')) {
                return fail(error, "\"|&\"");
            }
            return true;
        }
        if (c == '>')
            return redirect(token, 1, error);
        // The digit counts as a descriptor only at the start of a token and directly before ">":
        // "a 2>f" redirects 2, but "a2>f" is the word "a2" and a redirect of 1.
        if ((c == '1' || c == '2') && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '>') {
            ++m_pos;
            return redirect(token, c - '0', error);
        }
        // Characters with no case above, such as "<" and "(", also come here and are refused by
        // word().
        return word(token, error);
    }

private:
    bool peek(char c) const { return m_pos < m_text.size() && m_text[m_pos] == c; }

    void skip_blanks() {
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++m_pos;
            } else if (c == '\\' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '\n') {
                m_pos += 2; // line continuation
            } else {
                break;
            }
        }
    }

    static bool fail(std::string& error, const std::string& what) {
        error = "Syntax error: " + what + " unexpected";
        return false;
    }

    bool redirect(Token& token, int fd, std::string& error) {
        ++m_pos; // the '>'
        token.kind = TokenKind::Great;
        token.fd = fd;
        if (peek('>')) {
            ++m_pos;
            token.kind = TokenKind::DGreat;
        }
        // Descriptor copies stop here: "2>&1" gives the message: redirection ">&" unexpected.
        if (peek('&') || peek('|') || peek('('))
            return fail(error, "redirection \">" + std::string(1, m_text[m_pos]) + "\"");
        return true;
    }

    // Characters that would start an expansion, a sub-shell or an input redirection.
    static bool unsupported(char c) { return c == '$' || c == '`' || c == '(' || c == ')' || c == '<'; }

    // Joins adjacent plain, escaped and quoted pieces into one word, so a"b c"'d' gives "ab cd".
    // An empty pair of quotes still yields a Word with empty text, which keeps an empty argument.
    bool word(Token& token, std::string& error) {
        token.kind = TokenKind::Word;
        std::string& out = token.text;
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '&' || c == '|' ||
                c == '>')
                break;
            if (unsupported(c))
                return fail(error, "\"" + std::string(1, c) + "\"");
            if (c == '\\') {
                ++m_pos;
                if (m_pos >= m_text.size())
                    break; // a lone final backslash stands for nothing
                // An escaped newline vanishes, joining the two lines within the word; other
                // escaped characters are taken literally, even "$" or ";".
                if (m_text[m_pos] != '\n')
                    out += m_text[m_pos];
                ++m_pos;
            } else if (c == '\'') {
                // Nothing is special between single quotes, not even a backslash, so the next
                // quote ends the piece.
                std::size_t end = m_text.find('\'', m_pos + 1);
                if (end == std::string_view::npos) {
                    error = "Syntax error: Unterminated quoted string";
                    return false;
                }
                out.append(m_text.substr(m_pos + 1, end - m_pos - 1));
                m_pos = end + 1;
            } else if (c == '"') {
                if (!double_quoted(out, error))
                    return false;
            } else {
                out += c;
                ++m_pos;
            }
        }
        return true;
    }

    bool double_quoted(std::string& out, std::string& error) {
        ++m_pos; // opening quote
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            if (c == '"') {
                ++m_pos;
                return true;
            }
            if (c == '$' || c == '`')
                return fail(error, "\"" + std::string(1, c) + "\"");
            // A backslash escapes only these four characters or a newline. Before another
            // character it is kept: "a\b" in double quotes stays a\b.
            if (c == '\\' && m_pos + 1 < m_text.size()) {
                char n = m_text[m_pos + 1];
                if (n == '"' || n == '\\' || n == '$' || n == '`') {
                    out += n;
                    m_pos += 2;
                    continue;
                }
                if (n == '\n') {
                    m_pos += 2;
                    continue;
                }
            }
            out += c;
            ++m_pos;
        }
        error = "Syntax error: Unterminated quoted string";
        return false;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Wording for error messages. A newline is reported as ";" because it has the same kind.
const char* token_name(TokenKind kind) {
    switch (kind) {
    case TokenKind::Semi:
        return "\";\"";
    case TokenKind::Amp:
        return "\"&\"";
    case TokenKind::AndIf:
        return "\"&&\"";
    case TokenKind::OrIf:
        return "\"||\"";
    case TokenKind::Pipe:
        return "\"|\"";
    case TokenKind::Great:
        return "\">\"";
    case TokenKind::DGreat:
        return "\">>\"";
    case TokenKind::End:
        return "end of file";
    case TokenKind::Word:
        break;
    }
    return "word";
}

} // namespace

// Text is tokenized to its end before parsing, so a lexical error on the last line leaves the
// script empty. After a grammar error the script may hold the earlier lists, so go by the return
// value.
bool parse(std::string_view text, Script& script, std::string& error) {
    script = Script{};
    std::vector<Token> tokens;
    Lexer lexer(text);
    for (;;) {
        Token token;
        if (!lexer.next(token, error))
            return false;
        bool end = token.kind == TokenKind::End;
        tokens.push_back(std::move(token));
        if (end)
            break;
    }

    std::size_t i = 0;
    auto is_newline = [](const Token& t) { return t.kind == TokenKind::Semi && t.text == "\n"; };
    auto skip_newlines = [&] {
        while (is_newline(tokens[i]))
            ++i;
    };
    auto unexpected = [&](const Token& t) {
        error = std::string("Syntax error: ") + token_name(t.kind) + " unexpected";
        return false;
    };
    auto parse_command = [&](SimpleCommand& command) {
        for (;;) {
            const Token& t = tokens[i];
            if (t.kind == TokenKind::Word) {
                command.words.push_back(t.text);
                ++i;
            } else if (t.kind == TokenKind::Great || t.kind == TokenKind::DGreat) {
                // The index i + 1 exists because End is always the last token and a redirect is
                // not End.
                const Token& target = tokens[i + 1];
                if (target.kind != TokenKind::Word)
                    return unexpected(target);
                command.redirects.push_back(Redirect{t.fd, t.kind == TokenKind::DGreat, target.text});
                i += 2;
            } else {
                break;
            }
        }
        // A redirect alone is a valid command, but nothing at all is an error, as in "a | | b" or
        // a leading ";".
        if (command.words.empty() && command.redirects.empty())
            return unexpected(tokens[i]);
        return true;
    };

    while (tokens[i].kind != TokenKind::End) {
        if (is_newline(tokens[i])) { // empty lines
            ++i;
            continue;
        }
        AndOrList list;
        // Each pipeline is stored with the connector before it: "a && b || c" gives First a, And
        // b, Or c.
        Connector connector = Connector::First;
        for (;;) {
            Pipeline pipeline;
            for (;;) {
                SimpleCommand command;
                if (!parse_command(command))
                    return false;
                pipeline.push_back(std::move(command));
                if (tokens[i].kind != TokenKind::Pipe)
                    break;
                ++i;
                // A line may break after "|", "&&" or "||", but not before them.
                skip_newlines();
            }
            list.pipelines.emplace_back(connector, std::move(pipeline));
            if (tokens[i].kind == TokenKind::AndIf)
                connector = Connector::And;
            else if (tokens[i].kind == TokenKind::OrIf)
                connector = Connector::Or;
            else
                break;
            ++i;
            skip_newlines();
        }
        // "&" ends the list just as ";" does, so "a & ; b" fails on the ";", which starts an empty
        // command.
        if (tokens[i].kind == TokenKind::Amp) {
            list.background = true;
            ++i;
        } else if (tokens[i].kind == TokenKind::Semi) {
            ++i;
        } else if (tokens[i].kind != TokenKind::End) {
            return unexpected(tokens[i]);
        }
        script.lists.push_back(std::move(list));
    }
    return true;
}

} // namespace sim::shell
