; Makes the GIMP 2.10 compositing fixtures, the twins of make-gimp3-modes.py:
; one small document per layer mode (two layers, the upper one in the mode
; at 80 %) and per group shape, each with GIMP's own flattening beside it.
;   gimp-console-2.10 -i -b '(begin (load "make-gimp210-modes.scm") (vexo-make-all "DIR"))' \
;       -b '(gimp-quit 0)'
; vexo-make-legacy makes documents that GIMP saves in the file versions of
; GIMP 2.8 (0, or 2 for overlay, soft light and the grain modes): both
; layers in GIMP 2.8's modes, the lower one normal legacy; they are kept as
; gimp/gimp210-legacy-mode-NN.
(define W 16)
(define H 12)

(define (vexo-pixel kind x y)
  (if (equal? kind "bottom")
      (vector (modulo (* x 17) 256) (modulo (+ (* y 23) 40) 256) (modulo (- 255 (* x 9)) 256)
              (cond ((< y (- H 3)) 255) ((< y (- H 1)) 128) (else 0)))
      (vector (modulo (- 255 (* y 19)) 256) (modulo (+ (* x 15) 7) 256)
              (modulo (+ (* x y 7) 90) 256)
              (vector-ref (vector 255 200 128 60 0) (modulo (+ x y) 5)))))

(define (vexo-fill drawable kind)
  (let loop ((y 0))
    (when (< y H)
      (let inner ((x 0))
        (when (< x W)
          (gimp-drawable-set-pixel drawable x y 4 (vexo-pixel kind x y))
          (inner (+ x 1))))
      (loop (+ y 1)))))

(define (vexo-add img parent position name kind mode opacity)
  (let ((layer (car (gimp-layer-new img W H RGBA-IMAGE name opacity mode))))
    (gimp-image-insert-layer img layer parent position)
    (vexo-fill layer kind)
    layer))

(define (vexo-save img dir name)
  (let* ((path (string-append dir "/" name ".xcf"))
         (png (string-append dir "/" name ".png")))
    (gimp-xcf-save RUN-NONINTERACTIVE img 0 path path)
    (let* ((loaded (car (gimp-file-load RUN-NONINTERACTIVE path path)))
           (layer (car (gimp-image-merge-visible-layers loaded CLIP-TO-IMAGE))))
      (gimp-layer-resize-to-image-size layer)
      (file-png-save2 RUN-NONINTERACTIVE loaded layer png png 0 9 0 0 0 0 0 0 0))))

(define (vexo-two-digits n) (if (< n 10) (string-append "0" (number->string n)) (number->string n)))

(define (vexo-make-all dir)
  (for-each
   (lambda (mode)
     (let ((img (car (gimp-image-new W H RGB))))
       (vexo-add img 0 0 "bottom" "bottom" 28 100)
       (vexo-add img 0 0 "top" "top" mode 80)
       (vexo-save img dir (string-append "mode-" (vexo-two-digits mode)))))
   (append '(1) '(3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21) '(23 24 25 26 27 28)
           '(30 31 32 33 34 35 36 37 38 39 40 41 42 43 44 45 46 47 48 49 50 51 52 53 54 55 56 57 58 59 60)))
  (for-each
   (lambda (shape)
     (let* ((img (car (gimp-image-new W H RGB)))
            (name (car shape)) (mode (cadr shape)) (opacity (caddr shape)) (masked (cadddr shape))
            (bottom (vexo-add img 0 0 "bottom" "bottom" 28 100))
            (group (car (gimp-layer-group-new img))))
       (gimp-image-insert-layer img group 0 0)
       (gimp-layer-set-mode group mode)
       (gimp-layer-set-opacity group opacity)
       (vexo-add img group 0 "multiply" "top" 30 100)
       (vexo-add img group 0 "normal" "bottom" 28 50)
       (when masked
         (let ((mask (car (gimp-layer-create-mask group ADD-WHITE-MASK))))
           (gimp-layer-add-mask group mask)
           (let loop ((y 0))
             (when (< y H)
               (let inner ((x 0))
                 (when (< x W)
                   (gimp-drawable-set-pixel mask x y 1 (vector (modulo (+ (* x 16) (* y 5)) 256)))
                   (inner (+ x 1))))
               (loop (+ y 1))))))
       (vexo-save img dir name)))
   '(("group-pass-through" 61 100 #f) ("group-normal" 28 75 #f) ("group-masked" 28 100 #t)
     ("group-pass-through-masked" 61 60 #t)))
  ; A stack whose addition leaves light above 1.0 for the layers above it,
  ; which GIMP keeps unclamped between layers.
  (let ((img (car (gimp-image-new W H RGB))))
    (vexo-add img 0 0 "bottom" "bottom" 28 100)
    (vexo-add img 0 0 "addition" "top" 33 100)
    (vexo-add img 0 0 "addition again" "bottom" 33 100)
    (vexo-add img 0 0 "subtract" "top" 34 90)
    (vexo-add img 0 0 "darken" "bottom" 35 70)
    (vexo-save img dir "stack-unclamped"))
  ; Stated spaces (2.10's "perceptual" is 2) and composite modes; the upper
  ; layers of the composite modes are smaller than the canvas and offset.
  (for-each
   (lambda (shape)
     (let* ((img (car (gimp-image-new W H RGB)))
            (bottom (vexo-add img 0 0 "bottom" "bottom" 28 100))
            (top (vexo-add img 0 0 "top" "top" (list-ref shape 1) 80)))
       (when (list-ref shape 5)
         (gimp-layer-resize top 10 7 -4 -3))
       (gimp-layer-set-blend-space top (list-ref shape 2))
       (gimp-layer-set-composite-space top (list-ref shape 3))
       (gimp-layer-set-composite-mode top (list-ref shape 4))
       (vexo-save img dir (string-append "composite-" (car shape)))))
   '(("multiply-union" 30 0 0 1 #t) ("screen-clip-to-layer" 31 0 0 3 #t)
     ("overlay-intersection" 23 0 0 4 #t) ("normal-clip-to-backdrop" 28 0 0 2 #t)
     ("normal-perceptual" 28 0 2 0 #f) ("multiply-perceptual" 30 2 2 0 #f)
     ("screen-linear" 31 1 0 0 #f) ("multiply-lab" 30 3 0 0 #f)
     ("addition-perceptual-union" 33 0 2 1 #t))))

(define (vexo-make-legacy dir)
  (for-each
   (lambda (mode)
     (let ((img (car (gimp-image-new W H RGB))))
       (vexo-add img 0 0 "bottom" "bottom" 0 100)
       (vexo-add img 0 0 "top" "top" mode 80)
       (vexo-save img dir (string-append "legacy-mode-" (vexo-two-digits mode)))))
   '(0 1 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21)))
