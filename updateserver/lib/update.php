<?php
// Chooses the answer to one information block.

declare(strict_types=1);

require_once __DIR__ . '/catalog.php';

// What the information block says about the device.
function read_block(string $block): array
{
    $stamp = substr($block, BLOCK_IMAGE_OFFSET + IMAGE_VERSION_OFFSET, 4);
    return [
        'magicOk' => substr($block, 0, strlen(BLOCK_MAGIC)) === BLOCK_MAGIC,
        'hardware' => ord($block[BLOCK_HARDWARE_OFFSET]),
        // Erased flash: no application, so any image is newer.
        'version' => $stamp === ERASED_VERSION ? [0, 0, 0] : decode_version($stamp),
    ];
}

// Returns ['package' => bytes, 'offered' => version or null, 'answer' => text].
// A block that cannot be matched to the catalog gets the no-update package:
// the tool then reports the device's own version and writes nothing, which
// is the safe outcome for a device nobody has published firmware for.
function choose_answer(array $device, array $entries): array
{
    if (!$device['magicOk']) {
        return stay_answer($device, 'no-update (bad magic)');
    }
    $newest = newest_image($entries, $device['hardware']);
    if ($newest === null) {
        return stay_answer($device, 'no-update (unknown hardware)');
    }
    if (compare_versions($device['version'], $newest['version']) >= 0) {
        return stay_answer($device, 'no-update (up to date)');
    }
    $image = file_get_contents($newest['path']);
    if ($image === false) {
        throw new CatalogError("{$newest['path']}: cannot be read");
    }
    $signature = '';
    if ($newest['signature'] !== null) {
        $signature = file_get_contents($newest['signature']);
        if ($signature === false) {
            throw new CatalogError("{$newest['signature']}: cannot be read");
        }
    }
    return [
        'package' => build_package($image, $newest['version']) . $signature,
        'offered' => $newest['version'],
        'answer' => 'update',
    ];
}

function stay_answer(array $device, string $answer): array
{
    return ['package' => no_update_package($device['version']), 'offered' => null, 'answer' => $answer];
}
