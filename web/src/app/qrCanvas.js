// A QR code drawn on a canvas, cell by cell: the page's policy allows no data: images and no
// markup from strings, and a canvas needs neither.
import qrcode from 'qrcode-generator';

const QUIET_ZONE = 4; // modules of white around the code, as readers expect

// digits: a string of decimal digits (encoded in numeric mode, the densest for them).
export function drawQr(canvas, digits, cellPixels = 6) {
  const code = qrcode(0, 'M');
  code.addData(digits, 'Numeric');
  code.make();
  const modules = code.getModuleCount();
  const size = (modules + 2 * QUIET_ZONE) * cellPixels;
  canvas.width = size;
  canvas.height = size;
  const context = canvas.getContext('2d');
  // Black on white whatever the page's colours: a dark theme's inverted code scans badly.
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, size, size);
  context.fillStyle = '#000000';
  for (let row = 0; row < modules; row++) {
    for (let col = 0; col < modules; col++) {
      if (code.isDark(row, col)) context.fillRect((col + QUIET_ZONE) * cellPixels, (row + QUIET_ZONE) * cellPixels, cellPixels, cellPixels);
    }
  }
  return modules;
}
