#pragma once

// What the plug-ins share: decoding a call and answering it.

#include "engine/codec.h"
#include "engine/embedder.h"

#include <optional>

namespace plugins {

inline void answer(QmReplyRef reply, const codec::Envelope& envelope)
{
    auto bytes = codec::encodeEnvelope(envelope);
    qmReplySend(reply, bytes.data(), bytes.size());
}

inline void answerMalformed(QmReplyRef reply)
{
    answer(reply, codec::Envelope::error("malformed_call", "the call could not be decoded"));
}

inline void answerUnknown(QmReplyRef reply, const std::string& method)
{
    answer(reply, codec::Envelope::error("unknown_method", "no method " + method));
}

} // namespace plugins
