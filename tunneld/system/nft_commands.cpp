#include "system/nft_commands.h"

#include <QRegularExpression>

#include <nftables/libnftables.h>

#include <memory>

namespace lumivane::tunneld {

namespace {

struct ContextDeleter
{
    void operator()(nft_ctx *ctx) const { nft_ctx_free(ctx); }
};

// One context for the process, kept open: closing its netlink socket costs the kernel tens of
// milliseconds, which a context per command would spend on the event loop each time.
nft_ctx *context(unsigned *defaultFlags)
{
    static const std::unique_ptr<nft_ctx, ContextDeleter> ctx = [] {
        std::unique_ptr<nft_ctx, ContextDeleter> made(nft_ctx_new(NFT_CTX_DEFAULT));
        if (made) {
            nft_ctx_buffer_output(made.get());
            nft_ctx_buffer_error(made.get());
        }
        return made;
    }();
    static const unsigned flags = ctx ? nft_ctx_output_get_flags(ctx.get()) : 0;
    *defaultFlags = flags;
    return ctx.get();
}

NftResult run(const QByteArray &commands, NftMode mode, unsigned extraOutputFlags)
{
    unsigned defaultFlags = 0;
    nft_ctx *const ctx = context(&defaultFlags);
    NftResult result;
    if (!ctx) {
        result.error = QStringLiteral("libnftables could not make a context");
        return result;
    }
    nft_ctx_set_dry_run(ctx, mode == NftMode::Check);
    nft_ctx_output_set_flags(ctx, defaultFlags | extraOutputFlags);
    const QByteArray text = commands; // NUL-terminated copy
    result.ok = nft_run_cmd_from_buffer(ctx, text.constData()) == 0;
    // Both buffers are emptied by reading them, ready for the next command.
    result.output = nft_ctx_get_output_buffer(ctx);
    const QString error = QString::fromUtf8(nft_ctx_get_error_buffer(ctx)).trimmed();
    if (!result.ok) {
        result.error = error;
        if (result.error.isEmpty())
            result.error = QStringLiteral("nftables refused the commands");
    }
    return result;
}

std::optional<qint64> handleIn(const QByteArray &output)
{
    static const QRegularExpression handle(QStringLiteral("# handle (\\d+)"));
    const QRegularExpressionMatch match = handle.match(QString::fromUtf8(output));
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toLongLong();
}

} // namespace

NftResult runNftCommands(const QByteArray &commands, NftMode mode)
{
    return run(commands, mode, 0);
}

std::optional<qint64> addTableWithHandle(const QByteArray &family, const QByteArray &name, const QByteArray &commands,
                                         QString *error, const QByteArray &comment)
{
    // The table is echoed first, with its handle, when the whole text applies. "create", not
    // "add": adding to a namesake would mix our chains into another program's table.
    QByteArray text = "create table " + family + ' ' + name;
    if (!comment.isEmpty())
        text += " { comment \"" + comment + "\"; }";
    text += '\n' + commands;
    const NftResult result = run(text, NftMode::Apply, NFT_CTX_OUTPUT_ECHO | NFT_CTX_OUTPUT_HANDLE);
    if (!result.ok) {
        if (error)
            *error = result.error;
        return std::nullopt;
    }
    if (const auto handle = handleIn(result.output))
        return handle;
    return tableHandle(family, name);
}

std::optional<qint64> tableHandle(const QByteArray &family, const QByteArray &name)
{
    const NftResult result = run("list table " + family + ' ' + name + '\n', NftMode::Apply, NFT_CTX_OUTPUT_HANDLE);
    if (!result.ok)
        return std::nullopt;
    return handleIn(result.output);
}

bool deleteTableByHandle(const QByteArray &family, qint64 handle, QString *error)
{
    const NftResult result = run("delete table " + family + " handle " + QByteArray::number(handle) + '\n', NftMode::Apply, 0);
    if (!result.ok && error)
        *error = result.error;
    return result.ok;
}

} // namespace lumivane::tunneld
