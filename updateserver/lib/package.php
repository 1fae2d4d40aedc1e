<?php
// The update package and the information block, as the tool and the boot
// loader lay them out. Shared by upfile.php and make-package.

declare(strict_types=1);

const PACKAGE_HEADER_LENGTH = 12;
// The tool's receive buffer holds 0x60000 bytes: header, image and, for a
// signed package, the signature text after the image.
const RECEIVE_BUFFER_LENGTH = 0x60000;
const MAX_IMAGE_LENGTH = RECEIVE_BUFFER_LENGTH - PACKAGE_HEADER_LENGTH;
const PAYLOAD_MARKER = "\xB0\x0B\xB0\x0B";
// What a reply body starts with: the marker, the payload length and the
// package header.
const REPLY_HEAD_LENGTH = 4 + 4 + PACKAGE_HEADER_LENGTH;

const BLOCK_LENGTH = 512;
const BLOCK_MAGIC = 'ASTK';
const BLOCK_HARDWARE_OFFSET = 5;
// The application image starts at block offset 384; its version sits at
// image offset 0x1C.
const BLOCK_IMAGE_OFFSET = 384;
const IMAGE_VERSION_OFFSET = 0x1C;
const IMAGE_VERSION_STAMP_END = IMAGE_VERSION_OFFSET + 4;
const ERASED_VERSION = "\xFF\xFF\xFF\xFF";
const ERASED_WORD = "\xFF\xFF\xFF\xFF";

// minisign's signature file, as `minisign -S` writes it.
const SIGNATURE_SUFFIX = '.minisig';
const SIGNATURE_UNTRUSTED_PREFIX = 'untrusted comment: ';
const SIGNATURE_TRUSTED_PREFIX = 'trusted comment: ';
const SIGNATURE_LINE_BYTES = 2 + 8 + 64;
const SIGNATURE_GLOBAL_BYTES = 64;

final class PackageError extends RuntimeException
{
}

// The package checksum: the reflected CRC-32 (polynomial 0xEDB88320) with its
// register starting at 0 and a final XOR of 0xFFFFFFFF, which is what the
// tool's crc32(0xFFFFFFFF, ...) computes. "123456789" gives 0xD202D277.
function package_crc32(string $data): int
{
    static $table = null;
    if ($table === null) {
        $table = crc32_table();
    }
    $r = 0;
    $length = strlen($data);
    for ($i = 0; $i < $length; ++$i) {
        $r = $table[($r ^ ord($data[$i])) & 0xFF] ^ ($r >> 8);
    }
    return $r ^ 0xFFFFFFFF;
}

function crc32_table(): array
{
    $table = [];
    for ($n = 0; $n < 256; ++$n) {
        $value = $n;
        for ($bit = 0; $bit < 8; ++$bit) {
            $value = ($value & 1) ? ($value >> 1) ^ 0xEDB88320 : $value >> 1;
        }
        $table[] = $value;
    }
    return $table;
}

// A version as [major, minor, patch], each 0..255.
function parse_version(string $text): array
{
    if (!preg_match('/\A(\d{1,3})\.(\d{1,3})\.(\d{1,3})\z/', $text, $m)) {
        throw new PackageError("\"$text\" is not a version of the form MAJOR.MINOR.PATCH");
    }
    $version = [(int)$m[1], (int)$m[2], (int)$m[3]];
    if (max($version) > 255) {
        throw new PackageError("\"$text\": each part of a version must be at most 255");
    }
    return $version;
}

function format_version(array $version): string
{
    return implode('.', $version);
}

function compare_versions(array $a, array $b): int
{
    return $a <=> $b;
}

// The 4-byte version field: patch, minor, major, 0.
function encode_version(array $version): string
{
    [$major, $minor, $patch] = $version;
    return chr($patch) . chr($minor) . chr($major) . "\0";
}

function decode_version(string $field): array
{
    return [ord($field[2]), ord($field[1]), ord($field[0])];
}

// Why `image` cannot be offered as `version`, or null when it can.
function image_problem(string $image, array $version): ?string
{
    return image_length_problem(strlen($image)) ?? image_head_problem($image, $version);
}

// `head` is the image, or at least its first IMAGE_VERSION_STAMP_END bytes.
function image_head_problem(string $head, array $version): ?string
{
    return image_first_word_problem($head) ?? image_stamp_problem($head, $version);
}

function image_length_problem(int $length): ?string
{
    if ($length > MAX_IMAGE_LENGTH) {
        return "the image is $length bytes, more than the " . MAX_IMAGE_LENGTH . ' that fit the tool';
    }
    if ($length < IMAGE_VERSION_STAMP_END) {
        return "the image is $length bytes, too short to carry its version at offset 0x1C";
    }
    return null;
}

// The boot loader starts the application only when its first word, the
// initial stack pointer, is not erased flash: an image that starts with one
// would be written, reported programmed and never run.
function image_first_word_problem(string $head): ?string
{
    if (substr($head, 0, strlen(ERASED_WORD)) !== ERASED_WORD) {
        return null;
    }
    return 'the image\'s first word is 0xFFFFFFFF, erased flash: the boot loader would never start it';
}

function image_stamp_problem(string $head, array $version): ?string
{
    $stamp = substr($head, IMAGE_VERSION_OFFSET, 4);
    if ($stamp === encode_version($version)) {
        return null;
    }
    // Once written, the device would report the stamped version and be
    // offered the same update again on every run.
    return 'the image carries version ' . format_version(decode_version($stamp))
        . ' at offset 0x1C, not ' . format_version($version);
}

function build_package(string $image, array $version): string
{
    $problem = image_problem($image, $version);
    if ($problem !== null) {
        throw new PackageError($problem);
    }
    return pack('V', strlen($image)) . encode_version($version) . pack('V', package_crc32($image)) . $image;
}

// The body of a 200 reply that carries `payload`.
function reply_body(string $payload): string
{
    return PAYLOAD_MARKER . pack('V', strlen($payload)) . $payload;
}

// The 12-byte reply that tells the tool its device is up to date.
function no_update_package(array $version): string
{
    return pack('V', 0) . encode_version($version) . pack('V', package_crc32(''));
}

// Checks a package file's header against its contents; returns
// ['version' => [..], 'imageLength' => n, 'crc' => c].
function check_package(string $package): array
{
    $length = strlen($package);
    if ($length < PACKAGE_HEADER_LENGTH) {
        throw new PackageError("$length bytes: shorter than the 12-byte header");
    }
    $header = unpack('VimageLength/a4version/Vcrc', $package);
    $imageLength = $header['imageLength'];
    if ($imageLength > MAX_IMAGE_LENGTH) {
        throw new PackageError("the header declares $imageLength image bytes, more than " . MAX_IMAGE_LENGTH);
    }
    $present = $length - PACKAGE_HEADER_LENGTH;
    if ($present !== $imageLength) {
        throw new PackageError("the header declares $imageLength image bytes, the file holds $present");
    }
    $crc = package_crc32(substr($package, PACKAGE_HEADER_LENGTH));
    if ($crc !== $header['crc']) {
        throw new PackageError(sprintf('CRC-32 0x%08X in the header, 0x%08X over the image', $header['crc'], $crc));
    }
    return ['version' => decode_version($header['version']), 'imageLength' => $imageLength, 'crc' => $crc];
}

// The trusted comment of a package's signature: the tool takes the version
// from it, so that a signed image cannot be relabelled.
function signature_comment(array $version, int $hardware): string
{
    return 'version=' . format_version($version) . " hw=$hardware";
}

// The trusted comment of a minisign signature file's text, or null when the
// text is not one. The four lines: untrusted comment, signature (algorithm,
// key id, Ed25519 signature), trusted comment, global signature.
function signature_trusted_comment(string $signature): ?string
{
    $lines = explode("\n", $signature);
    if (count($lines) !== 5 || $lines[4] !== ''
        || !str_starts_with($lines[0], SIGNATURE_UNTRUSTED_PREFIX)
        || !str_starts_with($lines[2], SIGNATURE_TRUSTED_PREFIX)
        || strlen((string)base64_decode($lines[1], true)) !== SIGNATURE_LINE_BYTES
        || strlen((string)base64_decode($lines[3], true)) !== SIGNATURE_GLOBAL_BYTES) {
        return null;
    }
    return substr($lines[2], strlen(SIGNATURE_TRUSTED_PREFIX));
}

// Why `signature` cannot go out with the package of `version` for
// `hardware`, or null when it can.
function signature_problem(string $signature, array $version, int $hardware): ?string
{
    $comment = signature_trusted_comment($signature);
    if ($comment === null) {
        return 'not the text of a minisign signature';
    }
    $expected = signature_comment($version, $hardware);
    if ($comment !== $expected) {
        return 'the signature\'s trusted comment is "' . $comment . "\", not \"$expected\"";
    }
    return null;
}

// Why a package with `imageLength` image bytes and `signatureLength` bytes of
// signature text does not fit the tool's receive buffer, or null.
function payload_length_problem(int $imageLength, int $signatureLength): ?string
{
    $over = PACKAGE_HEADER_LENGTH + $imageLength + $signatureLength - RECEIVE_BUFFER_LENGTH;
    if ($over <= 0) {
        return null;
    }
    return "header, image ($imageLength bytes) and signature ($signatureLength bytes) are $over bytes over"
        . ' the ' . RECEIVE_BUFFER_LENGTH . ' bytes that the tool receives';
}
