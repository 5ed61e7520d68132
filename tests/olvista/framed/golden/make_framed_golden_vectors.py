#!/usr/bin/env python3
"""Writes FramedGoldenVectors.hpp: the framed protocol's record nonce IVs, associated data, a sealed
record, the envelope keys with a sealed hello and helloAck, a transcript with its hash, the session
keys and the four proofs, computed independently with hashlib/hmac and the cryptography package
(ChaCha20-Poly1305, P-256 signing).

Run from this folder: python3 make_framed_golden_vectors.py > FramedGoldenVectors.hpp
The identity signature is randomized ECDSA, so each run writes a different one; the test verifies it.
"""
import base64, hashlib, hmac, json, struct
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

def u8(v): return struct.pack(">B", v)
def u16(v): return struct.pack(">H", v)
def u32(v): return struct.pack(">I", v)
def u64(v): return struct.pack(">Q", v)
def sha(b): return hashlib.sha256(b).digest()
def mac(k, m): return hmac.new(k, m, hashlib.sha256).digest()
def b64(b): return base64.b64encode(b).decode()
def b64url(b): return base64.urlsafe_b64encode(b).decode().rstrip("=")
def labeled(label, parts):
    out = label.encode() + b"\x00"
    for p in parts: out += u32(len(p)) + p
    return out
def hkdf(ikm, salt, info, length):
    prk = mac(salt if salt else b"\x00" * 32, ikm)
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = mac(prk, block + info + bytes([i])); out += block; i += 1
    return out[:length]
def compact(obj): return json.dumps(obj, sort_keys=True, separators=(",", ":"))

# Record protection.
record_key = bytes(range(32))
iv_c2h = hkdf(record_key, b"", b"Brivon TCP Record Nonce v1" + b"\x00" + b"\x01", 12)
iv_h2c = hkdf(record_key, b"", b"Brivon TCP Record Nonce v1" + b"\x00" + b"\x02", 12)
def record_nonce(iv, seq): return iv[:4] + bytes(a ^ b for a, b in zip(iv[4:], u64(seq)))
def record_ad(direction_raw, seq, length):
    return b"Brivon TCP Record Frame v1" + b"\x00" + u8(direction_raw + 1) + u64(seq) + u32(length)
ad_h2c_5 = record_ad(1, 5, 100)
video_payload = b"\x02" + u64(0x0102030405060708) + b"\x01" + u32(5) + b"frame"
def seal_record(iv, direction_raw, seq, payload):
    length = len(payload) + 24
    box = ChaCha20Poly1305(record_key).encrypt(record_nonce(iv, seq), payload, record_ad(direction_raw, seq, length))
    return u32(length) + u64(seq) + box
sealed_h2c_0 = seal_record(iv_h2c, 1, 0, video_payload)
sealed_h2c_1 = seal_record(iv_h2c, 1, 1, video_payload)

# Identities and the sealed hello envelope.
scalar = bytes(range(1, 33))
key = ec.derive_private_key(int.from_bytes(scalar, "big"), ec.SECP256R1())
pk = key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
host_id = "bh1_" + b64url(sha(b"Brivon Identity Host Identifier v1" + b"\x00" + pk))
client_id = "bc1_" + b64url(bytes(range(0x40, 0x60)))
secret = b"\x44" * 32
client_nonce, host_nonce = b"\x11" * 32, b"\x22" * 32
client_ephemeral, host_ephemeral = b"\x33" * 32, b"\x55" * 32
lookup_id = "bl1_" + b64url(mac(secret, labeled("Brivon Identity Client Lookup Identifier v1",
                                                [host_id.encode(), client_id.encode()])))
hello_key = hkdf(secret, client_nonce, b"Brivon TCP Handshake Hello Envelope v1", 32)
hello_ack_key = hkdf(secret, client_nonce + host_nonce, b"Brivon TCP Handshake HelloAck Envelope v1", 32)

hello = {"type": "hello", "data": {
    "supportedVersions": [1], "clientName": "Client", "clientIdentifier": client_id,
    "supportedDecoders": ["h264"], "supportedAudioDecoders": [], "wantsDisplayHidden": False,
    "wantsHostCursorHidden": False, "supportedFeatures": [], "clientNonce": b64(client_nonce),
    "clientEphemeralPublicKey": b64(client_ephemeral)}}
hello_plain = b"\x01" + compact(hello).encode()
hello_envelope_nonce = bytes(range(0x60, 0x6c))
hello_ad = (b"Brivon TCP Handshake Hello Envelope v1" + b"\x00" + u32(1) + u16(1) + u32(len(lookup_id))
            + lookup_id.encode() + u32(32) + client_nonce)
hello_sealed = hello_envelope_nonce + ChaCha20Poly1305(hello_key).encrypt(hello_envelope_nonce, hello_plain, hello_ad)
sealed_hello = b"\x01" + compact({"type": "hello", "data": {
    "supportedVersions": [1], "clientLookupIdentifier": lookup_id, "clientNonce": b64(client_nonce),
    "sealed": b64(hello_sealed)}}).encode()

hello_ack = {"type": "helloAck", "data": {
    "chosenVersion": 1, "hostName": "Host", "hostIdentifier": host_id, "availableDisplays": [],
    "selectedCodec": "h264", "hostNonce": b64(host_nonce), "selectedFeatures": []}}
hello_ack_plain = b"\x01" + compact(hello_ack).encode()
hello_ack_envelope_nonce = bytes(range(0x70, 0x7c))
hello_ack_ad = b"Brivon TCP Handshake HelloAck Envelope v1" + b"\x00" + u16(1) + u32(32) + host_nonce
hello_ack_sealed = hello_ack_envelope_nonce + ChaCha20Poly1305(hello_ack_key).encrypt(
    hello_ack_envelope_nonce, hello_ack_plain, hello_ack_ad)
sealed_hello_ack = b"\x01" + compact({"type": "helloAck", "data": {
    "chosenVersion": 1, "hostNonce": b64(host_nonce), "sealed": b64(hello_ack_sealed)}}).encode()

# Transcript, session keys and proofs.
def text(t): t = t.encode(); return u32(len(t)) + t
def blob(b): return u32(len(b)) + b
def texts(items): return u32(len(items)) + b"".join(text(i) for i in items)
offered = ["compact-control-encoding", "focus-context", "video-chunks"]
selected = ["focus-context", "video-chunks"]
transcript = (b"Brivon TCP Handshake Transcript v1" + b"\x00" + u16(1) + u32(1) + u16(1)
              + texts(offered) + texts(selected) + text("Client") + text(client_id)
              + texts(["hevc", "h264"]) + texts(["pcm-s16le"]) + b"\x01" + b"\x00"
              + blob(client_nonce) + blob(client_ephemeral) + text("Host") + text(host_id)
              + blob(pk) + blob(host_nonce) + blob(host_ephemeral)
              + u32(1) + text("display-1") + text("Built-in") + u64(2560) + u64(1600) + struct.pack(">d", 2.0)
              + text("hevc") + text("pcm-s16le"))
th = sha(transcript)
x25519_shared = b"\x77" * 32
def session_key(direction):
    return hkdf(x25519_shared, secret, b"Brivon TCP Session Encryption v1" + b"\x00" + th + b"\x00" + direction, 32)
key_c2h, key_h2c = session_key(b"client-to-host"), session_key(b"host-to-client")
challenge = b"\x66" * 32
identity_payload = labeled("Brivon TCP Handshake Host Identity Proof v1", [th])
identity_signature = key.sign(identity_payload, ec.ECDSA(hashes.SHA256()))
secret_proof = mac(secret, labeled("Brivon TCP Handshake Host Secret Proof v1", [th]))
client_auth = mac(secret, labeled("Brivon TCP Handshake Client Authentication v1", [th, challenge]))
completion = mac(secret, labeled("Brivon TCP Handshake Host Completion v1", [th, client_auth]))

def hexconst(name, value):
    print(f'inline constexpr std::string_view {name} = "{value.hex()}";')
def textconst(name, value):
    print(f'inline constexpr std::string_view {name} = R"golden({value})golden";')

print("#pragma once\n")
print("// Generated by make_framed_golden_vectors.py; do not edit by hand.\n")
print("#include <string_view>\n")
print("namespace framedgolden {\n")
hexconst("recordKey", record_key)
hexconst("nonceIVClientToHost", iv_c2h)
hexconst("nonceIVHostToClient", iv_h2c)
hexconst("associatedDataHostToClientSequence5Length100", ad_h2c_5)
hexconst("clearVideoPayload", video_payload)
hexconst("sealedVideoHostToClientSequence0", sealed_h2c_0)
hexconst("sealedVideoHostToClientSequence1", sealed_h2c_1)
hexconst("hostPublicKey", pk)
textconst("hostIdentifier", host_id)
textconst("clientIdentifier", client_id)
textconst("clientLookupIdentifier", lookup_id)
hexconst("pairingSecret", secret)
hexconst("clientNonce", client_nonce)
hexconst("hostNonce", host_nonce)
hexconst("clientEphemeralPublicKey", client_ephemeral)
hexconst("hostEphemeralPublicKey", host_ephemeral)
hexconst("helloEnvelopeKey", hello_key)
hexconst("helloAckEnvelopeKey", hello_ack_key)
hexconst("helloEnvelopeNonce", hello_envelope_nonce)
hexconst("helloPlainPayload", hello_plain)
hexconst("sealedHelloPayload", sealed_hello)
hexconst("helloAckEnvelopeNonce", hello_ack_envelope_nonce)
hexconst("helloAckPlainPayload", hello_ack_plain)
hexconst("sealedHelloAckPayload", sealed_hello_ack)
hexconst("transcript", transcript)
hexconst("transcriptHash", th)
hexconst("x25519SharedSecret", x25519_shared)
hexconst("sessionKeyClientToHost", key_c2h)
hexconst("sessionKeyHostToClient", key_h2c)
hexconst("challengeNonce", challenge)
hexconst("identityProofPayload", identity_payload)
hexconst("identitySignature", identity_signature)
hexconst("hostSecretProof", secret_proof)
hexconst("clientAuthenticationCode", client_auth)
hexconst("hostCompletionProof", completion)
print("\n}  // namespace framedgolden")
