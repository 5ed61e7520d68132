#!/usr/bin/env python3
"""Writes QUICGoldenVectors.hpp: the session handshake, admission, pairing-gate and probe byte
strings computed independently with hashlib/hmac and the cryptography package (P-256 signing).

Run from this folder: python3 make_golden_vectors.py > QUICGoldenVectors.hpp
Signatures are randomized ECDSA, so each run writes different signatures; the tests only verify them.
"""
import base64, hashlib, hmac, struct
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import hashes, serialization

def u16(v): return struct.pack(">H", v)
def u32(v): return struct.pack(">I", v)
def u64(v): return struct.pack(">Q", v)
def sha(b): return hashlib.sha256(b).digest()
def mac(k, m): return hmac.new(k, m, hashlib.sha256).digest()
def b64url(b): return base64.urlsafe_b64encode(b).decode().rstrip("=")
def labeled(label, parts):
    out = label.encode() + b"\x00"
    for p in parts: out += u32(len(p)) + p
    return out
def s16(t): t = t.encode(); return u16(len(t)) + t
def strlist(items): return bytes([len(items)]) + b"".join(s16(i) for i in items)

# Fixed inputs (mirrored in the test support header).
scalar = bytes(range(1, 33))
key = ec.derive_private_key(int.from_bytes(scalar, "big"), ec.SECP256R1())
pk = key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
host_id = "bh1_" + b64url(sha(b"Brivon Identity Host Identifier v1" + b"\x00" + pk))
client_id = "bc1_" + b64url(bytes(range(0x40, 0x60)))
session = bytes.fromhex("00112233445566778899aabbccddeeff")
key_digest = sha(b"transport key")
key_gen, listener_gen = 7, 9
client_nonce, host_nonce = b"\x11" * 32, b"\x22" * 32
exporter, secret = b"\x33" * 32, b"\x44" * 32
features = ["quic-direct-admission", "quic-video-datagrams"]

def sign(message):
    return key.sign(message, ec.ECDSA(hashes.SHA256()))

# Handshake messages.
client_hello = (b"BQH1" + b"\x01\x00\x00\x00" + b"\x01" + b"\x01" + session + s16(client_id) + s16(host_id)
                + client_nonce + b"\x01" + u16(1) + strlist(["h264", "hevc"]) + strlist(["pcm-s16le"])
                + strlist(features))
host_hello = (b"BQH1" + b"\x02\x00\x00\x00" + b"\x01" + b"\x01" + session + s16(client_id) + s16(host_id) + pk
              + key_digest + u64(key_gen) + u64(listener_gen) + host_nonce + u16(1) + s16("hevc") + b"\x01"
              + s16("pcm-s16le") + strlist(features) + b"\x52\x02")
transcript = (b"Brivon QUIC Handshake Transcript v1" + b"\x00" + u16(1) + session
              + u32(47) + client_id.encode() + u32(47) + host_id.encode() + u32(65) + pk + key_digest
              + u64(key_gen) + u64(listener_gen) + client_nonce + host_nonce + sha(client_hello) + sha(host_hello)
              + exporter + u32(38) + b"Brivon QUIC Handshake Endpoint Role v1" + b"\x02")
assert len(transcript) == 476
th = sha(transcript)
host_secret = mac(secret, labeled("Brivon QUIC Handshake Host Secret Proof v1", [th]))
client_auth = mac(secret, labeled("Brivon QUIC Handshake Client Authentication v1", [th]))
host_completion = mac(secret, labeled("Brivon QUIC Handshake Host Completion v1", [th, client_auth]))
handshake_sig = sign(labeled("Brivon QUIC Handshake Host Identity Proof v1", [th]))

# Direct admission.
request_id = bytes.fromhex("0f0e0d0c0b0a09080706050403020100")
adm_exporter = b"\x55" * 32
def adm_transcript(kind, policy):
    return sha(labeled("Brivon QUIC Admission Transcript v1",
                       [b"\x00\x01", bytes([kind]), request_id, client_id.encode(), host_id.encode(), b"\x02",
                        client_nonce, bytes([policy]), adm_exporter]))
handle = mac(secret, labeled("Brivon QUIC Admission Client Handle v1", [adm_exporter]))
session_th = adm_transcript(1, 3)
request_proof = mac(secret, labeled("Brivon QUIC Admission Request v1", [session_th]))
def header(kind, body_len):
    return b"BQR1" + u16(1) + bytes([kind, 0]) + request_id + u32(body_len) + b"\x00" * 20
req_body = handle + bytes([len(host_id)]) + host_id.encode() + b"\x02" + client_nonce + b"\x03" + request_proof
session_request = header(1, len(req_body)) + req_body

grant_session = bytes.fromhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf")
grant_nonce = b"\x66" * 32
grant_fields = grant_session + u64(listener_gen) + key_digest + u64(key_gen) + b"\x02" + b"\x03" + grant_nonce
assert len(grant_fields) == 98
grant_digest = sha(labeled("Brivon QUIC Admission Grant v1", [session_th, b"\x03", grant_fields]))
def answer(kind, fields, digest, message):
    sig = sign(labeled("Brivon QUIC Admission Host Identity Proof v1", [digest]))
    body = fields + bytes([len(sig)]) + sig + mac(secret, message)
    return sig, header(kind, len(body)) + body
grant_sig, grant_record = answer(3, grant_fields, grant_digest, grant_digest)

identity_th = adm_transcript(2, 0)
identity_fields = key_digest + u64(key_gen) + b"\x02" + grant_nonce
identity_digest = sha(labeled("Brivon QUIC Admission Grant v1", [identity_th, b"\x04", identity_fields]))
identity_sig, identity_record = answer(4, identity_fields, identity_digest, identity_digest)

refusal_fields = u16(8) + b"\x02" + b"\x03" + u32(300000) + u16(4) + b"busy"
refusal_payload = labeled("Brivon QUIC Admission Refusal v1", [session_th, refusal_fields])
refusal_sig, refusal_record = answer(5, refusal_fields, sha(refusal_payload), refusal_payload)

# Pairing gate.
invitation, bootstrap, pair_exporter = "pi_golden-invitation", b"\x77" * 32, b"\x88" * 32
def gate(kind, label):
    proof = mac(bootstrap, labeled(label, [invitation.encode(), pair_exporter]))
    return b"BQP1" + b"\x00\x01" + bytes([kind, 0]) + proof + b"\x00" * 8
gate_client = gate(1, "Brivon Pairing Invitation Client Proof v1")
gate_host = gate(2, "Brivon Pairing Invitation Host Proof v1")

# Transport probe proof.
probe_id = bytes.fromhex("123456789abcdef00fedcba987654321")
lane, probe_nonce, ticket, probe_exporter = 2, b"\x99" * 32, b"\xaa" * 32, b"\xbb" * 32
probe_head = bytes([1, 1, lane]) + probe_id + probe_nonce + bytes(lane ^ j for j in range(256))
probe = probe_head + mac(ticket, b"Brivon QUIC Probe Challenge v1" + probe_exporter + probe_head)
assert len(probe) == 339

def emit(name, data):
    h = data.hex()
    chunks = [h[i:i + 96] for i in range(0, len(h), 96)]
    print(f"inline constexpr std::string_view {name} =")
    print("\n".join(f'    "{c}"' for c in chunks) + ";")

print("#pragma once")
print("// Generated by make_golden_vectors.py (hashlib/hmac and the cryptography package), not by the project.")
print("#include <string_view>")
print("namespace golden {")
print(f'inline constexpr std::string_view hostIdentifier = "{host_id}";')
print(f'inline constexpr std::string_view clientIdentifier = "{client_id}";')
for name, data in [("hostPublicKey", pk),
                   ("labeledNoParts", labeled("A", [])), ("labeledEmptyPart", labeled("A", [b""])),
                   ("labeledHostIdentityPayload", labeled("Brivon QUIC Handshake Host Identity Proof v1", [th])),
                   ("labeledAdmissionRequestPayload", labeled("Brivon QUIC Admission Request v1", [session_th])), ("clientHello", client_hello), ("hostHello", host_hello),
                   ("transcript", transcript), ("transcriptHash", th), ("hostSecretCode", host_secret),
                   ("clientAuthenticationCode", client_auth), ("hostCompletionCode", host_completion),
                   ("handshakeIdentitySignature", handshake_sig),
                   ("admissionClientHandle", handle), ("admissionSessionTranscriptHash", session_th),
                   ("admissionRequestProof", request_proof), ("admissionSessionRequest", session_request),
                   ("admissionGrantSignature", grant_sig), ("admissionGrantRecord", grant_record),
                   ("admissionIdentitySignature", identity_sig), ("admissionIdentityRecord", identity_record),
                   ("admissionRefusalSignature", refusal_sig), ("admissionRefusalRecord", refusal_record),
                   ("pairingGateClientRecord", gate_client), ("pairingGateHostRecord", gate_host),
                   ("probeProof", probe)]:
    emit(name, data)
print("}  // namespace golden")
