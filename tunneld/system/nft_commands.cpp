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

NftResult run(const QByteArray &commands, NftMode mode, unsigned extraOutputFlags)
{
    std::unique_ptr<nft_ctx, ContextDeleter> ctx(nft_ctx_new(NFT_CTX_DEFAULT));
    NftResult result;
    if (!ctx) {
        result.error = QStringLiteral("libnftables could not make a context");
        return result;
    }
    nft_ctx_set_dry_run(ctx.get(), mode == NftMode::Check);
    nft_ctx_output_set_flags(ctx.get(), nft_ctx_output_get_flags(ctx.get()) | extraOutputFlags);
    nft_ctx_buffer_output(ctx.get());
    nft_ctx_buffer_error(ctx.get());
    const QByteArray text = commands; // NUL-terminated copy
    result.ok = nft_run_cmd_from_buffer(ctx.get(), text.constData()) == 0;
    result.output = nft_ctx_get_output_buffer(ctx.get());
    if (!result.ok) {
        result.error = QString::fromUtf8(nft_ctx_get_error_buffer(ctx.get())).trimmed();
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
