#!/usr/bin/env python3
"""Writes PairingGoldenVectors.hpp: the invitation, sync record and nearby pairing byte strings
computed independently with hashlib/hmac (HKDF written out by hand) and the cryptography package
(P-256 signing, X25519).

Run from this folder: python3 make_pairing_vectors.py > PairingGoldenVectors.hpp
Signatures are randomized ECDSA, so each run writes different signatures; the tests only verify them.
"""
import base64, hashlib, hmac, json, struct
from cryptography.hazmat.primitives.asymmetric import ec, x25519
from cryptography.hazmat.primitives import hashes, serialization

def u32(v): return struct.pack(">I", v)
def u64(v): return struct.pack(">Q", v)
def sha(b): return hashlib.sha256(b).digest()
def mac(k, m): return hmac.new(k, m, hashlib.sha256).digest()
def b64(b): return base64.b64encode(b).decode()
def b64url(b): return base64.urlsafe_b64encode(b).decode().rstrip("=")
def L(b): return u32(len(b)) + b
def labeled(label, parts): return label.encode() + b"\x00" + b"".join(L(p) for p in parts)
def ms1970(seconds_since_2001): return int((seconds_since_2001 + 978307200.0) * 1000.0)
def hkdf(ikm, salt, info, length=32):
    prk = mac(salt if salt else b"\x00" * 32, ikm)
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = mac(prk, block + info + bytes([counter]))
        out += block
        counter += 1
    return out[:length]

# Fixed inputs (mirrored in the tests).
scalar = bytes(range(1, 33))
key = ec.derive_private_key(int.from_bytes(scalar, "big"), ec.SECP256R1())
pk = key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
host_id = "bh1_" + b64url(sha(b"Brivon Identity Host Identifier v1" + b"\x00" + pk))
def sign(message): return key.sign(message, ec.ECDSA(hashes.SHA256()))

# Invitation.
invitation_id = "pi_golden-invitation"
host_name = "Study Mac"
bootstrap = bytes(range(0xB0, 0xD0))
issued, expires = 787654321.1239, 787654441.1239
inv_payload = (labeled("Brivon Pairing Invitation Record v1",
                       [invitation_id.encode(), host_name.encode(), host_id.encode(), pk, bootstrap])
               + u64(ms1970(issued)) + u64(ms1970(expires)))
inv_sig = sign(inv_payload)
inv_json = json.dumps({"bootstrapKey": b64(bootstrap), "expiresAt": expires, "hostIdentifier": host_id,
                       "hostName": host_name, "hostPublicKey": b64(pk), "invitationIdentifier": invitation_id,
                       "issuedAt": issued, "signature": b64(inv_sig)}, sort_keys=True, separators=(",", ":"))
inv_text = "BRIVONPAIR1." + b64url(inv_json.encode())

# Sync record.
secret = bytes(range(0xC0, 0xE0))
sync_issued = 787654999.5
sync_payload = (b"Brivon Pairing Sync Record v1" + b"\x00" + b"\x01" + L(host_name.encode()) + L(host_id.encode())
                + L(pk) + L(secret) + u64(ms1970(sync_issued)))
sync_sig = sign(sync_payload)
sync_id = "psi_" + b64url(sha(b"Brivon Pairing Sync Invitation v1" + b"\x00" + secret))

# Nearby pairing from the invitation.
client_name = "Travel tablet"
client_id = "bc1_" + b64url(bytes(range(0x40, 0x60)))
client_nonce, host_nonce = b"\x11" * 32, b"\x22" * 32
client_priv = x25519.X25519PrivateKey.from_private_bytes(bytes(range(0x41, 0x61)))
host_priv = x25519.X25519PrivateKey.from_private_bytes(bytes(range(0x61, 0x81)))
raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw
client_pub = client_priv.public_key().public_bytes(*raw)
host_pub = host_priv.public_key().public_bytes(*raw)
th = sha(labeled("Brivon Pairing Nearby Transcript v1",
                 [invitation_id.encode(), host_id.encode(), pk, client_name.encode(), client_id.encode(),
                  client_nonce, client_pub, host_nonce, host_pub]))
shared = client_priv.exchange(x25519.X25519PublicKey.from_public_bytes(host_pub))
assert shared == host_priv.exchange(x25519.X25519PublicKey.from_public_bytes(client_pub))
channel = hkdf(shared, bootstrap, b"Brivon Pairing Nearby Channel v1" + b"\x00" + th)
def subkey(purpose): return hkdf(channel, b"", labeled("Brivon Pairing Nearby Subkey v1", [purpose.encode(), th]))
m = mac(subkey("verification"), b"Brivon Pairing Nearby Verification Code v1" + b"\x00" + th)
c = int.from_bytes(m[:4], "big") % 1000000
code = "%03d %03d" % (c // 1000, c % 1000)
def confirmation(role, matches):
    return mac(subkey("confirmation"),
               b"Brivon Pairing Nearby Confirmation v1" + b"\x00" + L(role.encode()) + bytes([matches]) + L(th))

# The credential the host issues in that pairing, and the MACs bound to it.
shared_secret = bytes(range(0xA0, 0xC0))
cred_issued = 787655000.25
cred_payload = (b"Brivon Pairing Credential Record v1" + b"\x00" + b"\x01" + L(host_name.encode())
                + L(host_id.encode()) + L(pk) + L(client_name.encode()) + L(client_id.encode()) + L(shared_secret)
                + u64(ms1970(cred_issued)))
cred_sig = sign(cred_payload)
cred_digest = sha(cred_payload + L(cred_sig))
receipt = mac(subkey("credential-receipt"), labeled("Brivon Pairing Nearby Credential Receipt v1", [th, cred_digest]))
completion = mac(subkey("credential-completion"),
                 labeled("Brivon Pairing Nearby Credential Completion v1", [th, cred_digest]))

def hexconst(name, data):
    h = data.hex()
    lines = [h[i:i + 96] for i in range(0, len(h), 96)] or [""]
    print(f"inline constexpr std::string_view {name} =")
    print("\n".join(f'    "{line}"' for line in lines) + ";")
def textconst(name, text):
    print(f"inline constexpr std::string_view {name} =")
    chunks = [text[i:i + 96] for i in range(0, len(text), 96)]
    print("\n".join(f'    "{chunk}"' for chunk in chunks) + ";")

print("#pragma once")
print("// Generated by make_pairing_vectors.py (hashlib/hmac and the cryptography package), not by the project.")
print("#include <string_view>")
print("namespace pairinggolden {")
textconst("hostIdentifier", host_id)
textconst("clientIdentifier", client_id)
hexconst("hostScalar", scalar)
hexconst("hostPublicKey", pk)
hexconst("invitationSigningPayload", inv_payload)
hexconst("invitationSignature", inv_sig)
textconst("invitationText", inv_text)
hexconst("syncSigningPayload", sync_payload)
hexconst("syncSignature", sync_sig)
textconst("syncInvitationIdentifier", sync_id)
hexconst("clientEphemeralPrivateKey", bytes(range(0x41, 0x61)))
hexconst("hostEphemeralPrivateKey", bytes(range(0x61, 0x81)))
hexconst("clientEphemeralPublicKey", client_pub)
hexconst("hostEphemeralPublicKey", host_pub)
hexconst("transcriptHash", th)
hexconst("hostIdentityPayload", labeled("Brivon Pairing Nearby Host Proof v1", [th]))
hexconst("channelKey", channel)
textconst("verificationCode", code)
hexconst("clientConfirmation", confirmation("client", 1))
hexconst("hostRefusal", confirmation("host", 0))
hexconst("credentialSignature", cred_sig)
hexconst("credentialReceipt", receipt)
hexconst("credentialCompletion", completion)
print("}  // namespace pairinggolden")
