<?php
// The firmware catalog: a folder with manifest.json and the images it lists.
//
//   {"images": [{"hardware": 2, "version": "1.1.0", "file": "stick-hw2-1.1.0.bin",
//                "signature": "stick-hw2-1.1.0.bin.minisig"}]}
//
// The signature is optional: the text of minisign's signature file for the
// package, which the server sends right after the image.
//
// The whole catalog is refused when any entry is wrong, so that a publishing
// mistake shows at once instead of a device being offered the wrong image.

declare(strict_types=1);

require_once __DIR__ . '/package.php';

const CATALOG_ENVIRONMENT = 'STICK_CATALOG';
const DEFAULT_CATALOG = __DIR__ . '/../catalog';
const MANIFEST_NAME = 'manifest.json';

final class CatalogError extends RuntimeException
{
}

function catalog_folder(): string
{
    $folder = getenv(CATALOG_ENVIRONMENT);
    return ($folder === false || $folder === '') ? DEFAULT_CATALOG : $folder;
}

// Returns the entries, each ['hardware' => n, 'version' => [..], 'path' => file,
// 'signature' => file or null].
function load_catalog(string $folder): array
{
    $manifest = read_manifest($folder);
    $entries = [];
    $seen = [];
    foreach ($manifest['images'] as $index => $item) {
        $where = "$folder/" . MANIFEST_NAME . ", image $index";
        $entry = catalog_entry($folder, $item, $where);
        $key = $entry['hardware'] . '/' . format_version($entry['version']);
        if (isset($seen[$key])) {
            throw new CatalogError("$where: a second image for hardware revision {$entry['hardware']}"
                . ' version ' . format_version($entry['version']));
        }
        $seen[$key] = true;
        $entries[] = $entry;
    }
    return $entries;
}

function read_manifest(string $folder): array
{
    $path = "$folder/" . MANIFEST_NAME;
    if (!is_file($path) || !is_readable($path)) {
        throw new CatalogError("$path: no readable manifest");
    }
    $manifest = json_decode((string)file_get_contents($path), true);
    if (!is_array($manifest) || !isset($manifest['images']) || !is_array($manifest['images'])
        || !array_is_list($manifest['images'])) {
        throw new CatalogError("$path: expected a JSON object with a list \"images\"");
    }
    return $manifest;
}

function catalog_entry(string $folder, $item, string $where): array
{
    if (!is_array($item) || !is_int($item['hardware'] ?? null) || !is_string($item['version'] ?? null)
        || !is_string($item['file'] ?? null) || !is_string($item['signature'] ?? '')) {
        throw new CatalogError("$where: expected {\"hardware\": number, \"version\": \"X.Y.Z\", \"file\": name}"
            . ' and optionally "signature": name');
    }
    if ($item['hardware'] < 0 || $item['hardware'] > 255) {
        throw new CatalogError("$where: hardware revision {$item['hardware']} is not a byte");
    }
    try {
        $version = parse_version($item['version']);
    } catch (PackageError $e) {
        throw new CatalogError("$where: " . $e->getMessage());
    }
    $path = catalog_file($folder, $item['file'], $where);
    $signature = isset($item['signature']) ? catalog_file($folder, $item['signature'], $where) : null;
    check_catalog_image($path, $version, $where);
    if ($signature !== null) {
        check_catalog_signature($signature, (int)filesize($path), $version, $item['hardware'], $where);
    }
    return ['hardware' => $item['hardware'], 'version' => $version, 'path' => $path, 'signature' => $signature];
}

// Only plain names of files inside the catalog folder, so that a manifest
// cannot point at any other file on the server, not even through a link.
function catalog_file(string $folder, string $name, string $where): string
{
    if (!preg_match('/\A[A-Za-z0-9_-][A-Za-z0-9._-]*\z/', $name)) {
        throw new CatalogError("$where: \"" . log_safe($name) . '" is not a plain file name');
    }
    $path = "$folder/$name";
    if (!is_file($path) || !is_readable($path)) {
        throw new CatalogError("$where: $path is not a readable file");
    }
    $real = realpath($path);
    $inside = realpath($folder);
    if ($real === false || $inside === false || dirname($real) !== $inside) {
        throw new CatalogError("$where: $path leads outside the catalog folder");
    }
    return $path;
}

function check_catalog_image(string $path, array $version, string $where): void
{
    $problem = image_length_problem((int)filesize($path))
        ?? image_head_problem((string)file_get_contents($path, false, null, 0, IMAGE_VERSION_STAMP_END), $version);
    if ($problem !== null) {
        throw new CatalogError("$where: $path: $problem");
    }
}

function check_catalog_signature(string $path, int $imageLength, array $version, int $hardware,
    string $where): void
{
    $signature = (string)file_get_contents($path);
    $problem = payload_length_problem($imageLength, strlen($signature))
        ?? signature_problem($signature, $version, $hardware);
    if ($problem !== null) {
        throw new CatalogError("$where: $path: $problem");
    }
}

// A name from the manifest, made safe for a one-line message.
function log_safe(string $text): string
{
    return preg_replace('/[^\x20-\x7E]/', '?', substr($text, 0, 64));
}

// What the server sends for `entry`: its package, then its signature text.
function entry_payload(array $entry): string
{
    $image = file_get_contents($entry['path']);
    $signature = $entry['signature'] === null ? '' : file_get_contents($entry['signature']);
    if ($image === false || $signature === false) {
        throw new CatalogError(basename($entry['path']) . ': cannot be read');
    }
    return build_package($image, $entry['version']) . $signature;
}

// The entry with the highest version for `hardware`, or null.
function newest_image(array $entries, int $hardware): ?array
{
    $newest = null;
    foreach ($entries as $entry) {
        if ($entry['hardware'] === $hardware
            && ($newest === null || compare_versions($entry['version'], $newest['version']) > 0)) {
            $newest = $entry;
        }
    }
    return $newest;
}
