package com.brumek.kavo.demo;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.zip.CRC32;
import java.util.zip.DeflaterOutputStream;

/** RGBA pictures written as PNG files, and a contact sheet of several. */
final class Png {
    final int width;
    final int height;
    final byte[] rgba; // rows from the top down

    Png(int width, int height, byte[] rgba) {
        this.width = width;
        this.height = height;
        this.rgba = rgba;
    }

    void write(Path file) throws IOException {
        ByteArrayOutputStream raw = new ByteArrayOutputStream();
        try (DeflaterOutputStream z = new DeflaterOutputStream(raw)) {
            int row = width * 4;
            for (int y = 0; y < height; y++) {
                z.write(0); // no filter
                z.write(rgba, y * row, row);
            }
        }
        ByteArrayOutputStream png = new ByteArrayOutputStream();
        png.write(new byte[] {(byte) 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'});
        ByteBuffer header = ByteBuffer.allocate(13).putInt(width).putInt(height);
        header.put((byte) 8).put((byte) 6).put((byte) 0).put((byte) 0).put((byte) 0);
        chunk(png, "IHDR", header.array());
        chunk(png, "IDAT", raw.toByteArray());
        chunk(png, "IEND", new byte[0]);
        Files.write(file, png.toByteArray());
    }

    private static void chunk(ByteArrayOutputStream out, String type, byte[] data) {
        byte[] t = type.getBytes(java.nio.charset.StandardCharsets.US_ASCII);
        CRC32 crc = new CRC32();
        crc.update(t);
        crc.update(data);
        out.writeBytes(ByteBuffer.allocate(4).putInt(data.length).array());
        out.writeBytes(t);
        out.writeBytes(data);
        out.writeBytes(ByteBuffer.allocate(4).putInt((int) crc.getValue()).array());
    }

    /** The pictures side by side in rows of {@code columns}, 4 pixels apart, on grey. */
    static Png sheet(List<Png> pictures, int columns) {
        int gap = 4;
        int w = pictures.get(0).width, h = pictures.get(0).height;
        int rows = (pictures.size() + columns - 1) / columns;
        int cols = Math.min(columns, pictures.size());
        int sw = gap + cols * (w + gap), sh = gap + rows * (h + gap);
        byte[] out = new byte[sw * sh * 4];
        for (int i = 0; i < out.length; i += 4) {
            out[i] = out[i + 1] = out[i + 2] = (byte) 0x40;
            out[i + 3] = (byte) 0xff;
        }
        for (int i = 0; i < pictures.size(); i++) {
            Png p = pictures.get(i);
            int x0 = gap + (i % columns) * (w + gap), y0 = gap + (i / columns) * (h + gap);
            for (int y = 0; y < Math.min(h, p.height); y++)
                System.arraycopy(p.rgba, y * p.width * 4, out, ((y0 + y) * sw + x0) * 4,
                        Math.min(w, p.width) * 4);
        }
        return new Png(sw, sh, out);
    }
}
